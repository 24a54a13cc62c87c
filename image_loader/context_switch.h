// The exception functions' context switches in assembly: capture a CONTEXT, install one, capturing entries.
#pragma once

#include <cstdint>

#include "image_loader/image_adapters.h"

// Capturing the caller's registers exactly, and installing a context (stack pointer, instruction
// pointer and all) cannot be done from C++. The entries of RaiseException and RtlUnwindEx align the
// stack themselves: image code may call them from a stack that is not 16-byte aligned, and the
// loader's own code must not fault for it.
extern "C" {
// RtlCaptureContext: the caller's registers, as they are at the call, into `context`.
void IMAGE_API vorlen_capture_context(void* context);
// RaiseException: captures the caller's context and goes on in vorlen_dispatch_exception.
void IMAGE_API vorlen_raise_exception(platform::DWORD code, platform::DWORD flags, platform::DWORD count,
                                      const std::uint64_t* arguments);
// RtlCaptureContext as the image calls it: captures the caller's context and goes on in
// vorlen_capture_into, which checks the image's buffer before it writes it.
void IMAGE_API vorlen_capture_for_image(void* context);
// Continues at `context`, every register as it says; never returns.
[[noreturn]] void IMAGE_API vorlen_install_context(const void* context);
// RtlUnwindEx: captures the caller's context and goes on in vorlen_unwind_from.
void IMAGE_API vorlen_unwind(std::uint64_t frame, std::uint64_t targetIp, void* record, std::uint64_t result,
                             void* context, void* history);
// Reached from the entries above with the caller's four arguments and its captured context.
__attribute__((visibility("hidden"))) void IMAGE_API vorlen_unwind_from(
    std::uint64_t frame, std::uint64_t targetIp, void* record, std::uint64_t result, void* captured);
__attribute__((visibility("hidden"))) void IMAGE_API vorlen_capture_into(
    void* context, std::uint64_t, std::uint64_t, std::uint64_t, void* captured);
__attribute__((visibility("hidden"))) void IMAGE_API vorlen_dispatch_exception(
    platform::DWORD code, platform::DWORD flags, platform::DWORD count, const std::uint64_t* arguments, void* raised);
}
