// What the exception dispatch shares with the faults it raises: the record, image frames, the dispatch.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image_loader/virtual_unwind.h"
#include "platform/win_api.h"

namespace image_loader::detail {

using Context = MachineContext;

struct ExceptionRecord {
    platform::DWORD code;
    platform::DWORD flags;
    ExceptionRecord* chained;
    void* address;
    platform::DWORD count;
    platform::DWORD padding;
    std::uint64_t information[15];
};

// Set while the dispatcher's own code walks this thread's frames (not while a handler runs): a
// fault then is the loader's, never the image's.
inline thread_local bool dispatcherWalking = false;

struct ImageFrame {
    UnwindImage image;
    const char* file = "";  // the image's file name, without its folder
};

// The image holding `pc`; false when `pc` lies in no loaded image.
[[nodiscard]] bool ImageOf(std::uint64_t pc, ImageFrame& frame);

// The stack a walk standing at `rsp` reads: the thread's, or the signal stack when a fault's
// dispatch has called a handler there.
[[nodiscard]] StackRange StackAt(std::uint64_t rsp);

// How many calls of the image's handlers by a dispatch or an unwind are in progress on this thread.
[[nodiscard]] int HandlerCallDepth();

// Ends the call into the image with the reason formatted from `format`.
[[noreturn]] void End(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The access violation a served function that captured its caller's context raises when it cannot
// read (`kind` 0) or write (1) the `address` the image handed it, dispatched on behalf of the image
// frame `caller` that called it. A caller outside every image ends the call saying so.
[[noreturn]] void RaiseAccessViolation(const Context& caller, std::uint64_t kind, std::uint64_t address);
// The same, for a served function that has no context of its caller: the image frame that called it is
// found by walking up the loader's own frames, as for a hardware fault in one of them.
[[noreturn]] void RaiseAccessViolationOnCaller(std::uint64_t kind, std::uint64_t address);

// Forgets the vectored exception handlers whose code lies in [base, base + size): an image that is
// unloaded takes its handlers with it.
void ForgetVectoredHandlersIn(const void* base, std::size_t size);

// Asks the vectored exception handlers, then each frame's exception handler in turn, from the frame
// of `raised` up; one that takes the exception resumes a context or unwinds (RtlUnwindEx) and never
// returns here. Where none takes it, the call ends with the reason `unhandled`.
[[noreturn]] void DispatchException(ExceptionRecord& record, const Context& raised, const char* unhandled);

}  // namespace image_loader::detail
