// KERNEL32.dll raising and unwinding, table-driven as on x64 Windows, vectored handlers asked first.
//
// A raise walks the image's frames from the raising one up, unwinding each from its own unwind
// information (.pdata, .xdata) and asking its language handler; a handler that takes the exception
// unwinds to its frame (RtlUnwindEx), and the context of that frame is installed. A walk that climbs
// out of a handler the dispatcher called goes on where the walk that called it stood (collided and
// nested unwinds). A walk that meets a frame outside any loaded image (the loader's own call site)
// without a handler taking the exception, or unwind data the bounded unwind refuses, ends the call
// into the image with the reason instead.
#include "image_loader/exception_dispatch.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "image_loader/context_switch.h"
#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"
#include "image_loader/memory_probe.h"
#include "image_loader/signal_handling.h"
#include "platform/host/error_line.h"
#include "platform/host/file_path.h"
#include "platform/host/noted_locks.h"

// Present in sanitizer builds: unpoisons the stack frames a context switch leaves behind.
extern "C" __attribute__((weak)) void __asan_handle_no_return();

namespace image_loader::detail {
namespace {

using namespace platform;

constexpr DWORD kGccCppException = 0x20474343;  // "GCC": a C++ throw of GCC-built code
constexpr DWORD kNonContinuable = 0x01;
constexpr DWORD kUnwinding = 0x02;
constexpr DWORD kNestedCall = 0x10;
constexpr DWORD kTargetUnwind = 0x20;
constexpr DWORD kCollidedUnwind = 0x40;
constexpr int kContinueExecution = 0;
constexpr int kContinueSearch = 1;

struct DispatcherContext {
    std::uint64_t controlPc;
    std::uint64_t imageBase;
    const void* functionEntry;
    std::uint64_t establisherFrame;
    std::uint64_t targetIp;
    Context* context;
    const void* languageHandler;
    const void* handlerData;
    void* historyTable;
    DWORD scopeIndex;
    DWORD fill;
};
static_assert(sizeof(DispatcherContext) == 80);

// A language handler called by a dispatch or an unwind of this thread, while it runs. A walk that
// climbs out of the image's frames into the loader's is inside such a call: it goes on where the
// walk that called the handler stood. Past a dispatch's call (a nested exception) that is the
// dispatch's first frame; past an unwind's call (a collided unwind) the frame the unwind was at.
struct Activation {
    bool unwinding;
    const Context* resume;       // where a walk that climbs past this call goes on
    std::uintptr_t callSp;       // a stack address of the loader's frame that called the handler
    Activation* outer;
};

Activation*& Innermost() { return reinterpret_cast<Activation*&>(DispatchActivations()); }

thread_local Context installed;
thread_local char endReason[256];

StackRange ThreadStack() {
    const ThreadBlock& block = CurrentThreadBlock();
    return {block.StackLow(), block.StackHigh()};
}

bool OnSignalStack(std::uintptr_t address) {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    SignalStack(low, high);
    return address >= low && address < high;
}

// The handler call a walk standing at `context`, outside every image, has climbed out of: the first
// from `next` whose caller's frame lies above the walk, on the same stack.
Activation* Climbed(Activation* next, Context& context) {
    if (next == nullptr) return nullptr;
    const bool walkOnSignalStack = OnSignalStack(context.Rsp());
    if (walkOnSignalStack != OnSignalStack(next->callSp) || context.Rsp() > next->callSp) return nullptr;
    return next;
}

// Installs `context` on this thread. The handler calls whose loader frames it jumps past are over.
[[noreturn]] void Install(const Context& context) {
    dispatcherWalking = false;
    installed = context;
    const bool targetOnSignalStack = OnSignalStack(installed.Rsp());
    Activation*& innermost = Innermost();
    const auto left = [&](std::uintptr_t frame) {
        const bool onSignalStack = OnSignalStack(frame);
        return onSignalStack == targetOnSignalStack ? frame < installed.Rsp() : onSignalStack;
    };
    while (innermost != nullptr && left(innermost->callSp)) innermost = innermost->outer;
    // Locks our functions took in the frames the jump leaves (a handler that takes a fault one of
    // them raised on a bad pointer of the image's) are released: those frames never return.
    std::size_t kept = host::detail::NotedLockCount();
    while (kept > 0 && left(reinterpret_cast<std::uintptr_t>(host::detail::NotedLockFrame(kept - 1)))) --kept;
    host::detail::ReleaseNotedLocksPast(kept);
    // So are the frames of the calls into the image the jump leaves, which never return either.
    LeaveImageCallFrames(
        [](std::uintptr_t frame, const void* jump) { return (*static_cast<const decltype(left)*>(jump))(frame); },
        &left);
    if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
    vorlen_install_context(&installed);
}

int CallHandler(const void* handler, ExceptionRecord& record, std::uint64_t establisher, Context* context,
                DispatcherContext& dispatcher, bool unwinding, const Context* resume) {
    Activation self{unwinding, resume, reinterpret_cast<std::uintptr_t>(&self), Innermost()};
    Innermost() = &self;
    dispatcherWalking = false;
    const auto disposition = static_cast<int>(CallImage(handler, &record, establisher, context, &dispatcher));
    dispatcherWalking = true;
    Innermost() = self.outer;
    return disposition;
}

// Unwinds from `start` to the frame `target`, calling each frame's unwind handler, and installs the
// target frame's context with its instruction pointer at `targetIp` and `result` in RAX.
[[noreturn]] void UnwindTo(const Context& start, std::uint64_t target, std::uint64_t targetIp,
                           ExceptionRecord& record, std::uint64_t result) {
    record.flags |= kUnwinding;
    dispatcherWalking = true;
    Activation* next = Innermost();
    Context context = start;
    for (int depth = 0; depth < kMaxUnwindFrames; ++depth) {
        const std::uint64_t pc = context.Rip();
        ImageFrame image;
        if (!ImageOf(pc, image)) {
            Activation* climbed = Climbed(next, context);
            if (climbed == nullptr) {
                End("the image's unwind (exception 0x%08X) left the image before its target frame", record.code);
            }
            next = climbed->outer;
            if (climbed->unwinding) record.flags |= kCollidedUnwind;
            context = *climbed->resume;
            continue;
        }
        const Context frameContext = context;
        UnwoundFrame frame;
        if (!UnwindFrame(image.image, StackAt(context.Rsp()), kUnwindTerminationHandler, context, frame)) {
            End("the image's unwind (exception 0x%08X) cannot go on: %s", record.code, frame.reason);
        }
        Context own = frameContext;
        const bool isTarget = frame.establisher == target;
        if (isTarget) {
            own.Rip() = targetIp;
            own.Reg(0) = result;
        }
        if (frame.handler != nullptr) {
            if (isTarget) record.flags |= kTargetUnwind;
            DispatcherContext dispatcher{pc, image.image.base, frame.entry, frame.establisher, targetIp, &own,
                                         frame.handler, frame.handlerData, nullptr, 0, 0};
            const int disposition =
                CallHandler(frame.handler, record, frame.establisher, &own, dispatcher, true, &frameContext);
            if (disposition != kContinueSearch) {
                End("the image's unwind (exception 0x%08X): a handler's answer %d is not served", record.code,
                    disposition);
            }
            record.flags &= ~kCollidedUnwind;
        }
        if (isTarget) Install(own);
        if (frame.establisher > target) {
            End("the image's unwind (exception 0x%08X) passed its target frame", record.code);
        }
    }
    End("the image's unwind (exception 0x%08X) found no target frame in %d frames", record.code, kMaxUnwindFrames);
}

// ---- Adapters ------------------------------------------------------------------------------------------

IMAGE_API const void* VirtualUnwindAdapter(DWORD handlerType, std::uint64_t /*imageBase*/, std::uint64_t pc,
                                           const void* /*entry*/, Context* context, const void** handlerData,
                                           std::uint64_t* establisher, void* /*pointers*/) {
    ImageFrame image;
    if (context == nullptr || !ImageOf(pc, image)) return nullptr;
    context->Rip() = pc;
    UnwoundFrame frame;
    if (!UnwindFrame(image.image, StackAt(context->Rsp()), handlerType, *context, frame)) {
        End("the image's unwind cannot go on: %s", frame.reason);
    }
    if (handlerData != nullptr) *handlerData = frame.handlerData;
    if (establisher != nullptr) *establisher = frame.establisher;
    return frame.handler;
}

// The .pdata entry (BeginAddress, EndAddress, UnwindInfo) covering `pc`, and the image's base.
IMAGE_API const void* LookupFunctionEntry(std::uint64_t pc, std::uint64_t* imageBase, void* /*history*/) {
    ImageFrame image;
    if (!ImageOf(pc, image)) return nullptr;
    if (imageBase != nullptr) *imageBase = image.image.base;
    return LookupFunction(image.image, pc - image.image.base);
}

// Language handler of the image's own SEH scopes (none in this image's code): it takes nothing.
IMAGE_API int SpecificHandler(void*, void*, void*, void*) { return kContinueSearch; }

// ---- Vectored handlers: asked before any frame's, in the order their registrations put them ------------

// LONG handler(EXCEPTION_POINTERS*) gives -1 (EXCEPTION_CONTINUE_EXECUTION) or 0 (continue search).
struct ExceptionPointers {
    ExceptionRecord* record;
    Context* context;
};
constexpr std::int32_t kVectoredContinueExecution = -1;
constexpr std::size_t kMaxVectoredHandlers = 64;

// A registration; its address is the handle the image gets. Fixed slots, as a dispatch on the signal
// stack may not allocate.
struct VectoredHandler {
    const void* handler = nullptr;
};

struct VectoredHandlers {
    std::mutex mutex;
    VectoredHandler slots[kMaxVectoredHandlers];
    VectoredHandler* order[kMaxVectoredHandlers] = {};
    std::size_t count = 0;
};

VectoredHandlers& Vectored() {
    static auto* handlers = new VectoredHandlers();  // never destroyed: threads may end after exit
    return *handlers;
}

// The handler functions in the order they are asked; their count.
std::size_t VectoredInOrder(const void* (&handlers)[kMaxVectoredHandlers]) {
    VectoredHandlers& vectored = Vectored();
    const std::lock_guard lock(vectored.mutex);
    for (std::size_t i = 0; i < vectored.count; ++i) handlers[i] = vectored.order[i]->handler;
    return vectored.count;
}

IMAGE_API void* AddVectoredHandler(DWORD first, void* handler) {
    VectoredHandlers& vectored = Vectored();
    const std::lock_guard lock(vectored.mutex);
    if (handler == nullptr || vectored.count == kMaxVectoredHandlers) return nullptr;
    VectoredHandler* slot = std::find_if(std::begin(vectored.slots), std::end(vectored.slots),
                                         [](const VectoredHandler& at) { return at.handler == nullptr; });
    slot->handler = handler;
    VectoredHandler** at = first != 0 ? vectored.order : vectored.order + vectored.count;
    std::move_backward(at, vectored.order + vectored.count, vectored.order + vectored.count + 1);
    *at = slot;
    ++vectored.count;
    return slot;
}

IMAGE_API ULONG RemoveVectoredHandler(void* handle) {
    VectoredHandlers& vectored = Vectored();
    const std::lock_guard lock(vectored.mutex);
    VectoredHandler** end = vectored.order + vectored.count;
    VectoredHandler** found = std::find(vectored.order, end, static_cast<VectoredHandler*>(handle));
    if (found == end) return 0;
    (*found)->handler = nullptr;
    std::move(found + 1, end, found);
    --vectored.count;
    return 1;
}

// Asks the vectored handlers about the exception `record` raised at `raised`; one that answers
// EXCEPTION_CONTINUE_EXECUTION resumes the context it may have changed and never returns here.
void AskVectoredHandlers(ExceptionRecord& record, const Context& raised) {
    const void* handlers[kMaxVectoredHandlers];
    const std::size_t count = VectoredInOrder(handlers);
    Context context = raised;
    for (std::size_t i = 0; i < count; ++i) {
        ExceptionPointers pointers{&record, &context};
        // A raise inside the handler is a nested one, which goes on from the raising frame.
        Activation self{false, &raised, reinterpret_cast<std::uintptr_t>(&self), Innermost()};
        Innermost() = &self;
        dispatcherWalking = false;
        const auto answer = static_cast<std::int32_t>(CallImage(handlers[i], &pointers));
        dispatcherWalking = true;
        Innermost() = self.outer;
        if (answer != kVectoredContinueExecution) continue;
        if ((record.flags & kNonContinuable) == 0) Install(context);
        End("exception 0x%08X: a vectored handler's answer to continue is not served", record.code);
    }
}

}  // namespace

void ForgetVectoredHandlersIn(const void* base, std::size_t size) {
    VectoredHandlers& vectored = Vectored();
    const std::lock_guard lock(vectored.mutex);
    const auto low = reinterpret_cast<std::uintptr_t>(base);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < vectored.count; ++i) {
        VectoredHandler* entry = vectored.order[i];
        if (reinterpret_cast<std::uintptr_t>(entry->handler) - low < size) {
            entry->handler = nullptr;
        } else {
            vectored.order[kept++] = entry;
        }
    }
    vectored.count = kept;
}

bool ImageOf(std::uint64_t pc, ImageFrame& frame) {
    const std::lock_guard lock(LoaderLock());
    const ImageRecord* image = ImageContaining(reinterpret_cast<const void*>(pc));
    if (image == nullptr) return false;
    frame.image = {reinterpret_cast<std::uintptr_t>(image->base), image->layout.sizeOfImage,
                   image->layout.directories[kExceptionDirectory], image->layout.sections,
                   image->layout.sectionAlignment};
    frame.file = host::LastComponentOf(image->file).data();
    return true;
}

StackRange StackAt(std::uint64_t rsp) {
    StackRange range;
    SignalStack(range.low, range.high);
    if (rsp >= range.low && rsp < range.high) return range;
    return ThreadStack();
}

int HandlerCallDepth() {
    int depth = 0;
    for (const Activation* at = Innermost(); at != nullptr; at = at->outer) ++depth;
    return depth;
}

void End(const char* format, ...) {
    dispatcherWalking = false;
    va_list arguments;
    va_start(arguments, format);
    host::LineIntoV(endReason, format, arguments);
    va_end(arguments);
    EndImageCall(endReason);
}

[[noreturn]] void DispatchException(ExceptionRecord& record, const Context& raised, const char* unhandled) {
    dispatcherWalking = true;
    AskVectoredHandlers(record, raised);
    Activation* next = Innermost();
    const Context* first = &raised;
    Context context = raised;
    for (int depth = 0; depth < kMaxUnwindFrames; ++depth) {
        const std::uint64_t pc = context.Rip();
        ImageFrame image;
        if (!ImageOf(pc, image)) {
            Activation* climbed = Climbed(next, context);
            if (climbed == nullptr) break;
            next = climbed->outer;
            if (!climbed->unwinding) record.flags |= kNestedCall;
            first = climbed->resume;
            context = *first;
            continue;
        }
        UnwoundFrame frame;
        if (!UnwindFrame(image.image, StackAt(context.Rsp()), kUnwindExceptionHandler, context, frame)) {
            End("exception 0x%08X: the image's unwind cannot go on: %s", record.code, frame.reason);
        }
        if (frame.handler == nullptr) continue;
        DispatcherContext dispatcher{pc, image.image.base, frame.entry, frame.establisher, 0, &context,
                                     frame.handler, frame.handlerData, nullptr, 0, 0};
        Context original = *first;
        const int disposition =
            CallHandler(frame.handler, record, frame.establisher, &original, dispatcher, false, &raised);
        if (disposition == kContinueSearch) continue;
        if (disposition == kContinueExecution && (record.flags & kNonContinuable) == 0) Install(original);
        End("exception 0x%08X: a handler's answer %d is not served", record.code, disposition);
    }
    dispatcherWalking = false;
    EndImageCall(unhandled);
}

}  // namespace image_loader::detail

using image_loader::detail::Context;
using image_loader::detail::ExceptionRecord;

// Reached from vorlen_raise_exception with the raising frame's context.
extern "C" void IMAGE_API vorlen_dispatch_exception(platform::DWORD code, platform::DWORD flags,
                                                    platform::DWORD count, const std::uint64_t* arguments,
                                                    void* raised) {
    ExceptionRecord record{code, flags & image_loader::detail::kNonContinuable, nullptr, nullptr,
                           count > 15 ? 15u : count, 0, {}};
    Context& start = *static_cast<Context*>(raised);
    record.address = reinterpret_cast<void*>(start.Rip());
    std::uintptr_t bad = 0;
    if (arguments != nullptr && !image_loader::detail::CanRead(arguments, record.count * sizeof *arguments, bad)) {
        image_loader::detail::RaiseAccessViolation(start, 0, bad);
    }
    for (platform::DWORD i = 0; i < record.count && arguments != nullptr; ++i) record.information[i] = arguments[i];
    char reason[128];
    if (code == image_loader::detail::kGccCppException) {
        host::LineInto(reason,
                       "the image threw a C++ exception (code 0x%08X) that none of its frames caught", code);
    } else {
        host::LineInto(reason, "the image raised exception 0x%08X, which none of its frames handled",
                       code);
    }
    image_loader::detail::DispatchException(record, start, reason);
}

// Reached from vorlen_unwind with the context of RtlUnwindEx's caller: the unwind starts there, as
// on Windows, whatever context buffer the caller passed.
extern "C" void IMAGE_API vorlen_unwind_from(std::uint64_t frame, std::uint64_t targetIp, void* record,
                                             std::uint64_t result, void* captured) {
    ExceptionRecord unwind{platform::STATUS_UNWIND, 0, nullptr, nullptr, 0, 0, {}};
    auto* given = static_cast<ExceptionRecord*>(record);
    const Context& start = *static_cast<Context*>(captured);
    // The record is the image's, which the unwind marks and hands to each handler.
    std::uintptr_t bad = 0;
    if (given != nullptr && !image_loader::detail::CanRead(given, sizeof *given, bad)) {
        image_loader::detail::RaiseAccessViolation(start, 0, bad);
    }
    if (given != nullptr && !image_loader::detail::CanWrite(given, sizeof *given, bad)) {
        image_loader::detail::RaiseAccessViolation(start, 1, bad);
    }
    image_loader::detail::UnwindTo(start, frame, targetIp, given != nullptr ? *given : unwind, result);
}

// Reached from vorlen_capture_for_image with the context of RtlCaptureContext's caller: written into
// the image's buffer where the capture writes it (flags and MXCSR, the integer registers and RIP, the
// XMM registers), and the caller resumed as if the call had returned.
extern "C" void IMAGE_API vorlen_capture_into(void* context, std::uint64_t, std::uint64_t, std::uint64_t,
                                              void* captured) {
    struct Written {
        std::size_t offset;
        std::size_t size;
    };
    static constexpr Written kWritten[] = {{0x30, 8}, {0x78, 0x88}, {0x1A0, 0x100}};
    const Context& start = *static_cast<Context*>(captured);
    auto* into = static_cast<unsigned char*>(context);
    std::uintptr_t bad = 0;
    if (!image_loader::detail::CanWrite(into + 0x30, 0x2A0 - 0x30, bad)) {
        image_loader::detail::RaiseAccessViolation(start, 1, bad);
    }
    for (const Written& part : kWritten) std::memcpy(into + part.offset, start.bytes + part.offset, part.size);
    if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
    vorlen_install_context(&start);
}

namespace image_loader::detail {

std::span<const Adapter> ExceptionAdapters() {
    static const std::array kAdapters{
        Own("RaiseException", &vorlen_raise_exception),
        Own("RtlUnwindEx", &vorlen_unwind),
        Own("RtlVirtualUnwind", &VirtualUnwindAdapter),
        Own("RtlCaptureContext", &vorlen_capture_for_image),
        Own("RtlLookupFunctionEntry", &LookupFunctionEntry),
        Own("__C_specific_handler", &SpecificHandler),
        Own("AddVectoredExceptionHandler", &AddVectoredHandler),
        Own("RemoveVectoredExceptionHandler", &RemoveVectoredHandler),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
