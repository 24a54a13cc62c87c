// The functions an image may import, each an adapter with the Windows calling convention onto the host
// platform layer or the C library, looked up by DLL and name when the image is bound.
#pragma once

#include <span>
#include <string_view>

#include "image_loader/thread_environment.h"
#include "platform/win_api.h"

#define IMAGE_API __attribute__((ms_abi))

namespace image_loader::detail {

struct Adapter {
    std::string_view name;
    const void* address;
};

struct ServedDll {
    std::string_view name;  // as images name it, compared without regard to case
    std::span<const Adapter> adapters;
};

// Each served DLL's adapters, by the file that holds them.
std::span<const Adapter> RegistryAdapters();     // ADVAPI32.dll
std::span<const Adapter> KernelAdapters();       // KERNEL32.dll: modules, resources, errors, locks, memory
std::span<const Adapter> SyncAdapters();         // KERNEL32.dll: events, semaphores, waits, threads
std::span<const Adapter> ExceptionAdapters();    // KERNEL32.dll: raising and unwinding
std::span<const Adapter> TextAdapters();         // KERNEL32.dll and USER32.dll text functions
std::span<const Adapter> RuntimeAdapters();      // msvcrt.dll
std::span<const Adapter> ComAdapters();          // ole32.dll, OLEAUT32.dll

// The adapter of `dll`!`name`, or null when it is not served.
[[nodiscard]] const void* FindAdapter(std::string_view dll, std::string_view name);
// The handle GetModuleHandleW gives for a served DLL (with or without ".dll"), or null.
[[nodiscard]] platform::HMODULE ServedDllHandle(std::u16string_view name);
// The adapter GetProcAddress gives for `module`, a served DLL's handle, or null.
[[nodiscard]] const void* ServedProcAddress(platform::HMODULE module, std::string_view name);
[[nodiscard]] bool IsServedDllHandle(platform::HMODULE module);

// Carries the thread's last error between the thread block, where image code reads it, and the host
// platform layer, around one platform call.
class LastErrorBridge {
public:
    LastErrorBridge() : block(CurrentThreadBlock()) { platform::SetLastError(block.LastError()); }
    LastErrorBridge(const LastErrorBridge&) = delete;
    LastErrorBridge& operator=(const LastErrorBridge&) = delete;
    ~LastErrorBridge() { block.LastError() = platform::GetLastError(); }

private:
    ThreadBlock& block;
};

// The adapter of a platform function whose signature is already the Windows one.
template <auto Function>
struct Bridged;

template <typename Result, typename... Arguments, Result (*Function)(Arguments...)>
struct Bridged<Function> {
    IMAGE_API static Result Call(Arguments... arguments) {
        const LastErrorBridge bridge;
        return Function(arguments...);
    }
};

template <auto Function>
constexpr Adapter Bridge(std::string_view name) {
    return {name, reinterpret_cast<const void*>(&Bridged<Function>::Call)};
}

template <typename Function>
Adapter Own(std::string_view name, Function* function) {
    return {name, reinterpret_cast<const void*>(function)};
}

// Fault, as Windows' own functions fault on such a pointer, when `size` bytes at `address` cannot be
// read (written): the image's access violation, raised on behalf of its frame that called the served
// function. Checked before the function uses the memory, so that it faults at a point that holds no
// lock and no half-done work.
void CheckReadable(const void* address, std::size_t size);
void CheckWritable(void* address, std::size_t size);
// As CheckWritable, and also when the memory is none of the images' (the loader's own, the C
// library's, a sanitizer's; see ImagesMayWrite): a served function writes only where the image may
// have it write, and the rest of the process is to the image as memory that is not there.
void CheckImageWritable(void* address, std::size_t size);

// Sets the last error the image reads.
inline void SetImageLastError(platform::DWORD code) { CurrentThreadBlock().LastError() = code; }

}  // namespace image_loader::detail
