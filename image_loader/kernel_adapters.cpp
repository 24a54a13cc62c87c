// KERNEL32.dll: module queries and data-file loads (answering for loaded images themselves), resources,
// the last error, critical sections, thread-local slots, debugging aids, virtual memory and time.
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "platform/host/file_path.h"
#include "platform/host/host_control.h"
#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"
#include "platform/host/module_path_copy.h"
#include "platform/host/noted_locks.h"

namespace image_loader::detail {
namespace {

using namespace platform;

constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;
constexpr DWORD kModuleFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;

// ---- Modules ----------------------------------------------------------------------------------------

DWORD CopyPath(const std::u16string& path, LPWSTR buffer, DWORD units) {
    if (host::detail::CopyModulePath(path, buffer, units)) {
        SetImageLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(path.size());
    }
    SetImageLastError(ERROR_INSUFFICIENT_BUFFER);
    return units;
}

IMAGE_API DWORD ModuleFileName(HMODULE module, LPWSTR buffer, DWORD units) {
    if (buffer == nullptr && units != 0) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (buffer != nullptr) CheckImageWritable(buffer, std::size_t{units} * sizeof(char16_t));
    std::u16string path;
    {
        const host::detail::NotedLock lock(LoaderLock());
        if (const ImageRecord* image = ImageWithHandle(module)) path = image->reportedPath;
    }
    if (!path.empty()) return CopyPath(path, buffer, units);
    if (IsServedDllHandle(module)) {
        SetImageLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    const LastErrorBridge bridge;
    return GetModuleFileNameW(module, buffer, units);
}

HMODULE ImageNamed(std::u16string_view name) {
    // Only the calling image's own name: other images are not in the module list here.
    const ImageRecord* image = CallingImage();
    if (image == nullptr) return nullptr;
    const std::u16string own = host::Utf16FromUtf8(host::LastComponentOf(image->file));
    const bool same = name.size() == own.size() && lstrcmpiW(std::u16string(name).c_str(), own.c_str()) == 0;
    return same ? reinterpret_cast<HMODULE>(image->base) : nullptr;
}

IMAGE_API HMODULE ModuleHandle(LPCWSTR name) {
    if (name != nullptr) {
        if (const HMODULE served = ServedDllHandle(name)) return served;
        if (const HMODULE image = ImageNamed(name)) return image;
    }
    const LastErrorBridge bridge;
    return GetModuleHandleW(name);
}

IMAGE_API BOOL ModuleHandleEx(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
    if (module == nullptr) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CheckImageWritable(module, sizeof *module);
    if ((flags & kModuleFromAddress) != 0) {
        const host::detail::NotedLock lock(LoaderLock());
        if (const ImageRecord* image = ImageContaining(nameOrAddress)) {
            *module = reinterpret_cast<HMODULE>(image->base);
            return TRUE;
        }
    } else if (nameOrAddress != nullptr) {
        *module = ModuleHandle(nameOrAddress);
        return *module != nullptr ? TRUE : FALSE;
    }
    const LastErrorBridge bridge;
    return GetModuleHandleExW(flags, nameOrAddress, module);
}

// Only adapters and images' own exports are handed out: a host function has the wrong calling convention.
IMAGE_API FARPROC ProcAddress(HMODULE module, const char* name) {
    if (name == nullptr || IS_INTRESOURCE(reinterpret_cast<LPCWSTR>(name))) {
        SetImageLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    const void* found = nullptr;
    if (IsServedDllHandle(module)) {
        found = ServedProcAddress(module, name);
        // The registry library may lack the key-delete function with a view, as older systems do.
        if (found != nullptr && std::string_view(name) == "RegDeleteKeyExW" &&
            module == ServedDllHandle(u"ADVAPI32.dll") &&
            GetProcAddress(GetModuleHandleW(u"Advapi32.dll"), "RegDeleteKeyExW") == nullptr) {
            found = nullptr;
        }
    } else {
        const host::detail::NotedLock lock(LoaderLock());
        if (const ImageRecord* image = ImageWithHandle(module)) {
            found = ExportOf(*image, name);
        } else {
            SetImageLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
    }
    if (found == nullptr) SetImageLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(const_cast<void*>(found));
}

// Data-file loads only; a load of the path reported for a loaded image opens that image's file.
IMAGE_API HMODULE LoadLibraryEx(LPCWSTR name, HANDLE file, DWORD flags) {
    if (name != nullptr && (flags & kDataFileFlags) == 0) {
        if (const HMODULE served = ServedDllHandle(name)) return served;
        SetImageLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    std::u16string opened = name != nullptr ? std::u16string(name) : std::u16string();
    if (name != nullptr) {
        if (auto real = FileReportedAs(opened)) opened = host::Utf16FromUtf8(*real);
    }
    const LastErrorBridge bridge;
    const HMODULE module = LoadLibraryExW(name != nullptr ? opened.c_str() : nullptr, file, flags);
    Hold(Held::DataFile, module);
    return module;
}

IMAGE_API BOOL FreeModule(HMODULE module) {
    if (IsServedDllHandle(module)) return TRUE;
    {
        const host::detail::NotedLock lock(LoaderLock());
        if (ImageWithHandle(module) != nullptr) return TRUE;
    }
    Drop(Held::DataFile, module);
    const LastErrorBridge bridge;
    return FreeLibrary(module);
}

// Only the argument-array and no-insert forms: the platform's formatting takes no argument list.
IMAGE_API DWORD FormatMessage(DWORD flags, const void* source, DWORD id, DWORD language, LPWSTR buffer, DWORD size,
                              void* arguments) {
    if (arguments != nullptr && (flags & (FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS)) == 0) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (buffer != nullptr) CheckImageWritable(buffer, std::size_t{size} * sizeof(char16_t));
    const bool isArray = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0;
    const auto* array = isArray ? static_cast<const DWORD_PTR*>(arguments) : nullptr;
    const LastErrorBridge bridge;
    return FormatMessageW(flags, source, id, language, buffer, size, array);
}

// ---- Last error, debugging ----------------------------------------------------------------------------

IMAGE_API DWORD LastError() { return CurrentThreadBlock().LastError(); }
IMAGE_API void SetError(DWORD code) { SetImageLastError(code); }

void DebugOutput(const std::string& text) {
    std::function<void(std::string_view)> sink;
    if (const ImageRecord* image = CallingImage()) sink = image->debugOutput;
    if (sink) {
        sink(text);
        return;
    }
    const std::u16string wide = host::Utf16FromUtf8(text);
    OutputDebugStringW(wide.c_str());
}

IMAGE_API void DebugStringW(LPCWSTR text) {
    if (text != nullptr) DebugOutput(host::Utf8FromUtf16(text));
}
IMAGE_API void DebugStringA(const char* text) {
    if (text != nullptr) DebugOutput(text);
}

// ---- Critical sections ---------------------------------------------------------------------------------
// Kept in the image's own 40 bytes, as the platform lays them out: a lock word (0 free, 1 held, 2 held
// with waiters) where the lock count is, the recursion count and the owning thread.
constexpr std::size_t kSectionBytes = 40;
constexpr std::size_t kLockWord = 8;
constexpr std::size_t kRecursion = 12;
constexpr std::size_t kOwner = 16;

int* LockWord(void* section) { return reinterpret_cast<int*>(static_cast<char*>(section) + kLockWord); }
int* Recursion(void* section) { return reinterpret_cast<int*>(static_cast<char*>(section) + kRecursion); }
std::uint64_t* Owner(void* section) { return reinterpret_cast<std::uint64_t*>(static_cast<char*>(section) + kOwner); }

thread_local const std::uint64_t thisThread = static_cast<std::uint64_t>(syscall(SYS_gettid));

void Wait(int* word, int value) { syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0); }
void Wake(int* word) { syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void TellSection(bool initialized, const void* section) {
    const ImageRecord* image = CallingImage();
    if (image != nullptr && image->criticalSections) image->criticalSections(initialized, section);
}

IMAGE_API void InitializeSection(void* section) {
    CheckImageWritable(section, kSectionBytes);
    std::memset(section, 0, kSectionBytes);
    TellSection(true, section);
}

IMAGE_API BOOL InitializeSectionEx(void* section, DWORD spinCount, DWORD flags) {
    // The host's creation, made and deleted at once, so that its fault hook fails this one too.
    CRITICAL_SECTION probe;
    {
        const LastErrorBridge bridge;
        if (InitializeCriticalSectionEx(&probe, spinCount, flags) == FALSE) return FALSE;
    }
    DeleteCriticalSection(&probe);
    InitializeSection(section);
    return TRUE;
}

IMAGE_API BOOL TryEnterSection(void* section) {
    CheckImageWritable(section, kSectionBytes);
    if (__atomic_load_n(Owner(section), __ATOMIC_RELAXED) == thisThread) {
        ++*Recursion(section);
        return TRUE;
    }
    int expected = 0;
    if (!__atomic_compare_exchange_n(LockWord(section), &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
        return FALSE;
    }
    __atomic_store_n(Owner(section), thisThread, __ATOMIC_RELAXED);
    *Recursion(section) = 1;
    return TRUE;
}

IMAGE_API void EnterSection(void* section) {
    CheckImageWritable(section, kSectionBytes);
    if (TryEnterSection(section) == TRUE) return;
    int state = __atomic_exchange_n(LockWord(section), 2, __ATOMIC_ACQUIRE);
    while (state != 0) {
        Wait(LockWord(section), 2);
        state = __atomic_exchange_n(LockWord(section), 2, __ATOMIC_ACQUIRE);
    }
    __atomic_store_n(Owner(section), thisThread, __ATOMIC_RELAXED);
    *Recursion(section) = 1;
}

IMAGE_API void LeaveSection(void* section) {
    CheckImageWritable(section, kSectionBytes);
    if (--*Recursion(section) > 0) return;
    __atomic_store_n(Owner(section), 0, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(LockWord(section), 0, __ATOMIC_RELEASE) == 2) Wake(LockWord(section));
}

IMAGE_API void DeleteSection(void* section) {
    CheckImageWritable(section, kSectionBytes);
    TellSection(false, section);
    std::memset(section, 0, kSectionBytes);
}

// ---- Thread-local slots ---------------------------------------------------------------------------------
constexpr DWORD kTlsOutOfIndexes = 0xFFFFFFFF;
std::mutex slotsMutex;
bool slotsUsed[kTlsSlotCount] = {};

IMAGE_API DWORD TlsAllocate() {
    const std::lock_guard lock(slotsMutex);
    for (DWORD i = 0; i < kTlsSlotCount; ++i) {
        if (!slotsUsed[i]) {
            slotsUsed[i] = true;
            CurrentThreadBlock().TlsSlot(i) = nullptr;
            return i;
        }
    }
    SetImageLastError(ERROR_NOT_ENOUGH_MEMORY);
    return kTlsOutOfIndexes;
}

bool SlotInUse(DWORD index) {
    const std::lock_guard lock(slotsMutex);
    return index < kTlsSlotCount && slotsUsed[index];
}

IMAGE_API BOOL TlsRelease(DWORD index) {
    const std::lock_guard lock(slotsMutex);
    if (index >= kTlsSlotCount || !slotsUsed[index]) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    slotsUsed[index] = false;
    return TRUE;
}

IMAGE_API void* TlsValue(DWORD index) {
    if (!SlotInUse(index)) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    SetImageLastError(ERROR_SUCCESS);
    return CurrentThreadBlock().TlsSlot(index);
}

IMAGE_API BOOL TlsSetSlot(DWORD index, void* value) {
    if (!SlotInUse(index)) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    CurrentThreadBlock().TlsSlot(index) = value;
    return TRUE;
}

// ---- Virtual memory of loaded images -----------------------------------------------------------------
constexpr DWORD kPageNoAccess = 0x01;
constexpr DWORD kPageReadOnly = 0x02;
constexpr DWORD kPageReadWrite = 0x04;
constexpr DWORD kPageExecute = 0x10;
constexpr DWORD kPageExecuteRead = 0x20;
constexpr DWORD kPageExecuteReadWrite = 0x40;
constexpr DWORD kPageWriteCopy = 0x08;
constexpr DWORD kPageExecuteWriteCopy = 0x80;

DWORD WindowsProtection(int protection) {
    const bool write = (protection & PROT_WRITE) != 0;
    if ((protection & PROT_EXEC) != 0) return write ? kPageExecuteReadWrite : kPageExecuteRead;
    if (write) return kPageReadWrite;
    return (protection & PROT_READ) != 0 ? kPageReadOnly : kPageNoAccess;
}

int HostProtection(DWORD protection) {
    switch (protection & 0xFF) {
        case kPageNoAccess: return PROT_NONE;
        case kPageReadOnly: return PROT_READ;
        case kPageReadWrite:
        case kPageWriteCopy: return PROT_READ | PROT_WRITE;
        case kPageExecute:
        case kPageExecuteRead: return PROT_READ | PROT_EXEC;
        case kPageExecuteReadWrite:
        case kPageExecuteWriteCopy: return PROT_READ | PROT_WRITE | PROT_EXEC;
        default: return -1;
    }
}

struct MemoryInformation {
    void* baseAddress;
    void* allocationBase;
    DWORD allocationProtect;
    WORD partitionId;
    std::uint64_t regionSize;
    DWORD state;
    DWORD protect;
    DWORD type;
};
static_assert(sizeof(MemoryInformation) == 48);

IMAGE_API SIZE_T QueryMemory(const void* address, MemoryInformation* information, SIZE_T size) {
    if (information == nullptr || size < sizeof(MemoryInformation)) {
        SetImageLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    CheckImageWritable(information, sizeof *information);
    const host::detail::NotedLock lock(LoaderLock());
    const ImageRecord* image = ImageContaining(address);
    if (image == nullptr) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t first = static_cast<std::size_t>(static_cast<const unsigned char*>(address) - image->base) / page;
    std::size_t end = first;
    while (end < image->pageProtections.size() && image->pageProtections[end] == image->pageProtections[first]) ++end;
    *information = {};
    information->baseAddress = image->base + first * page;
    information->allocationBase = image->base;
    information->allocationProtect = kPageExecuteWriteCopy;
    information->regionSize = (end - first) * page;
    information->state = 0x1000;     // committed
    information->protect = WindowsProtection(image->pageProtections[first]);
    information->type = 0x1000000;   // an image
    return sizeof(MemoryInformation);
}

IMAGE_API BOOL ProtectMemory(void* address, SIZE_T size, DWORD protection, DWORD* old) {
    const int wanted = HostProtection(protection);
    const host::detail::NotedLock lock(LoaderLock());
    ImageRecord* image = ImageContaining(address);
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    if (image == nullptr || wanted < 0 || old == nullptr) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::size_t offset = static_cast<std::size_t>(static_cast<unsigned char*>(address) - image->base);
    const std::size_t first = offset / page;
    const std::size_t last = offset + std::max<SIZE_T>(size, 1) - 1;
    const std::size_t end = std::min(image->pageProtections.size(), last / page + 1);
    if (mprotect(image->base + first * page, (end - first) * page, wanted) != 0) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *old = WindowsProtection(image->pageProtections[first]);
    for (std::size_t i = first; i < end; ++i) image->pageProtections[i] = wanted;
    return TRUE;
}

// ---- Process, thread, time ---------------------------------------------------------------------------------
IMAGE_API HANDLE CurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)); }
IMAGE_API HANDLE CurrentThread() { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2)); }
IMAGE_API DWORD CurrentProcessId() { return static_cast<DWORD>(getpid()); }
IMAGE_API DWORD CurrentThreadId() { return static_cast<DWORD>(thisThread); }

IMAGE_API void SleepFor(DWORD milliseconds) {
    const timespec wait{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    nanosleep(&wait, nullptr);
}

IMAGE_API std::uint64_t TickCount64() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000;
}

IMAGE_API void SystemTimeAsFileTime(FILETIME* time) {
    CheckImageWritable(time, sizeof *time);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // 100-nanosecond units since 1601-01-01.
    const std::uint64_t units = (static_cast<std::uint64_t>(now.tv_sec) + 11644473600ull) * 10000000ull +
                                static_cast<std::uint64_t>(now.tv_nsec) / 100;
    time->dwLowDateTime = static_cast<DWORD>(units);
    time->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

}  // namespace

std::span<const Adapter> KernelAdapters() {
    static const std::array kAdapters{
        Own("GetModuleFileNameW", &ModuleFileName),
        Own("GetModuleHandleW", &ModuleHandle),
        Own("GetModuleHandleExW", &ModuleHandleEx),
        Own("GetProcAddress", &ProcAddress),
        Own("LoadLibraryExW", &LoadLibraryEx),
        Own("FreeLibrary", &FreeModule),
        Bridge<&FindResourceW>("FindResourceW"),
        Bridge<&LoadResource>("LoadResource"),
        Bridge<&LockResource>("LockResource"),
        Bridge<&SizeofResource>("SizeofResource"),
        Own("FormatMessageW", &FormatMessage),
        Own("GetLastError", &LastError),
        Own("SetLastError", &SetError),
        Bridge<&IsDebuggerPresent>("IsDebuggerPresent"),
        Own("OutputDebugStringW", &DebugStringW),
        Own("OutputDebugStringA", &DebugStringA),
        Own("InitializeCriticalSection", &InitializeSection),
        Own("InitializeCriticalSectionEx", &InitializeSectionEx),
        Own("EnterCriticalSection", &EnterSection),
        Own("TryEnterCriticalSection", &TryEnterSection),
        Own("LeaveCriticalSection", &LeaveSection),
        Own("DeleteCriticalSection", &DeleteSection),
        Own("TlsAlloc", &TlsAllocate),
        Own("TlsFree", &TlsRelease),
        Own("TlsGetValue", &TlsValue),
        Own("TlsSetValue", &TlsSetSlot),
        Own("VirtualQuery", &QueryMemory),
        Own("VirtualProtect", &ProtectMemory),
        Own("GetCurrentProcess", &CurrentProcess),
        Own("GetCurrentThread", &CurrentThread),
        Own("GetCurrentProcessId", &CurrentProcessId),
        Own("GetCurrentThreadId", &CurrentThreadId),
        Own("Sleep", &SleepFor),
        Own("GetTickCount64", &TickCount64),
        Own("GetSystemTimeAsFileTime", &SystemTimeAsFileTime),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
