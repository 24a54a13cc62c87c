// KERNEL32.dll: raising and unwinding. Exceptions are not dispatched: a raise, or an unwind the image
// starts itself, ends the call into the image and the caller gets the reason. Function-table lookups
// are answered from the image's own .pdata, as they cost nothing and harm nothing.
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host/image_loader/image_adapters.h"
#include "platform/host/image_loader/image_record.h"

namespace image_loader::detail {
namespace {

using namespace platform;

constexpr DWORD kGccCppException = 0x20474343;  // "GCC": a C++ throw of GCC-built code

thread_local char endReason[160];

[[noreturn]] void End(const char* format, unsigned value) {
    std::snprintf(endReason, sizeof endReason, format, value);
    EndImageCall(endReason);
}

IMAGE_API void Raise(DWORD code, DWORD /*flags*/, DWORD /*count*/, const std::uintptr_t* /*arguments*/) {
    if (code == kGccCppException) End("the image threw a C++ exception (code 0x%08X), which is not unwound here", code);
    End("the image raised exception 0x%08X, which is not dispatched here", code);
}

IMAGE_API void UnwindEx(void*, void*, void*, void*, void*, void*) {
    EndImageCall("the image began an unwind (RtlUnwindEx), which is not performed here");
}

IMAGE_API void* VirtualUnwind(DWORD, std::uint64_t, std::uint64_t, void*, void*, void*, void*, void*) {
    EndImageCall("the image began to walk its stack (RtlVirtualUnwind), which is not performed here");
}

IMAGE_API void CaptureContext(void*) {
    EndImageCall("the image captured its context (RtlCaptureContext) to walk its stack, which is not done here");
}

// The .pdata entry (BeginAddress, EndAddress, UnwindInfo) covering `pc`, and the image's base.
IMAGE_API const void* LookupFunctionEntry(std::uint64_t pc, std::uint64_t* imageBase, void* /*history*/) {
    const std::lock_guard lock(LoaderLock());
    const ImageRecord* image = ImageContaining(reinterpret_cast<const void*>(pc));
    if (image == nullptr) return nullptr;
    if (imageBase != nullptr) *imageBase = reinterpret_cast<std::uintptr_t>(image->base);
    const auto directory = image->layout.directories[kExceptionDirectory];
    const auto rva = static_cast<std::uint32_t>(pc - reinterpret_cast<std::uintptr_t>(image->base));
    const unsigned char* table = image->base + directory.rva;
    std::size_t low = 0;
    std::size_t high = directory.size / 12;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        std::uint32_t begin = 0;
        std::uint32_t end = 0;
        std::memcpy(&begin, table + middle * 12, 4);
        std::memcpy(&end, table + middle * 12 + 4, 4);
        if (rva < begin) {
            high = middle;
        } else if (rva >= end) {
            low = middle + 1;
        } else {
            return table + middle * 12;
        }
    }
    return nullptr;
}

// Language handler of the image's own SEH scopes: reached only from a dispatch, which never happens here.
IMAGE_API int SpecificHandler(void*, void*, void*, void*) { return 1; /* continue the search */ }

IMAGE_API void* AddVectoredHandler(DWORD /*first*/, void* handler) { return handler; }
IMAGE_API DWORD RemoveVectoredHandler(void* handler) { return handler != nullptr ? 1 : 0; }

}  // namespace

std::span<const Adapter> ExceptionAdapters() {
    static const std::array kAdapters{
        Own("RaiseException", &Raise),
        Own("RtlUnwindEx", &UnwindEx),
        Own("RtlVirtualUnwind", &VirtualUnwind),
        Own("RtlCaptureContext", &CaptureContext),
        Own("RtlLookupFunctionEntry", &LookupFunctionEntry),
        Own("__C_specific_handler", &SpecificHandler),
        Own("AddVectoredExceptionHandler", &AddVectoredHandler),
        Own("RemoveVectoredExceptionHandler", &RemoveVectoredHandler),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
