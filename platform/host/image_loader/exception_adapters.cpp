// KERNEL32.dll: raising and unwinding, table-driven as on x64 Windows. A raise walks the image's frames
// from the raising one up, unwinding each from its own unwind information (.pdata, .xdata) and asking
// its language handler; a handler that takes the exception unwinds to its frame (RtlUnwindEx), and the
// context of that frame is installed. A walk that meets a frame outside any loaded image (the loader's
// own call site, an adapter) without a handler taking the exception, or unwind data it cannot read,
// ends the call into the image with the reason instead.
#include <signal.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host/image_loader/image_adapters.h"
#include "platform/host/image_loader/image_record.h"
#include "platform/host/image_loader/virtual_unwind.h"

// The context switches are written in assembly: capturing the caller's registers exactly, and
// installing a context (stack pointer, instruction pointer and all) cannot be done from C++.
extern "C" {
void IMAGE_API vorlen_capture_context(void* context);
void IMAGE_API vorlen_raise_exception(platform::DWORD code, platform::DWORD flags, platform::DWORD count,
                                      const std::uint64_t* arguments);
[[noreturn]] void IMAGE_API vorlen_install_context(const void* context);
void IMAGE_API vorlen_unwind(std::uint64_t frame, std::uint64_t targetIp, void* record, std::uint64_t result,
                             void* context, void* history);
__attribute__((visibility("hidden"))) void IMAGE_API vorlen_unwind_from(
    std::uint64_t frame, std::uint64_t targetIp, void* record, std::uint64_t result, void* captured);
__attribute__((visibility("hidden"))) void IMAGE_API vorlen_dispatch_exception(
    platform::DWORD code, platform::DWORD flags, platform::DWORD count, const std::uint64_t* arguments, void* raised);
// Present in sanitizer builds: unpoisons the stack frames a context switch leaves behind.
__attribute__((weak)) void __asan_handle_no_return();
}

// CONTEXT offsets: 0x30 flags, 0x34 MXCSR, 0x78 + 8n the sixteen integer registers in encoding order
// (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15), 0xF8 RIP, 0x1A0 + 16n XMM0-XMM15.
asm(R"(
    .text
    .globl vorlen_capture_context
    .hidden vorlen_capture_context
    .type vorlen_capture_context, @function
vorlen_capture_context:
    movq %rax, 0x78(%rcx)
    movq %rcx, 0x80(%rcx)
    movq %rdx, 0x88(%rcx)
    movq %rbx, 0x90(%rcx)
    leaq 8(%rsp), %rax
    movq %rax, 0x98(%rcx)
    movq %rbp, 0xA0(%rcx)
    movq %rsi, 0xA8(%rcx)
    movq %rdi, 0xB0(%rcx)
    movq %r8, 0xB8(%rcx)
    movq %r9, 0xC0(%rcx)
    movq %r10, 0xC8(%rcx)
    movq %r11, 0xD0(%rcx)
    movq %r12, 0xD8(%rcx)
    movq %r13, 0xE0(%rcx)
    movq %r14, 0xE8(%rcx)
    movq %r15, 0xF0(%rcx)
    movq (%rsp), %rax
    movq %rax, 0xF8(%rcx)
    movdqu %xmm0, 0x1A0(%rcx)
    movdqu %xmm1, 0x1B0(%rcx)
    movdqu %xmm2, 0x1C0(%rcx)
    movdqu %xmm3, 0x1D0(%rcx)
    movdqu %xmm4, 0x1E0(%rcx)
    movdqu %xmm5, 0x1F0(%rcx)
    movdqu %xmm6, 0x200(%rcx)
    movdqu %xmm7, 0x210(%rcx)
    movdqu %xmm8, 0x220(%rcx)
    movdqu %xmm9, 0x230(%rcx)
    movdqu %xmm10, 0x240(%rcx)
    movdqu %xmm11, 0x250(%rcx)
    movdqu %xmm12, 0x260(%rcx)
    movdqu %xmm13, 0x270(%rcx)
    movdqu %xmm14, 0x280(%rcx)
    movdqu %xmm15, 0x290(%rcx)
    stmxcsr 0x34(%rcx)
    movl $0x10000B, 0x30(%rcx)
    movq 0x78(%rcx), %rax
    ret
    .size vorlen_capture_context, .-vorlen_capture_context

    .globl vorlen_raise_exception
    .hidden vorlen_raise_exception
    .type vorlen_raise_exception, @function
vorlen_raise_exception:
    subq $0x508, %rsp
    movq %rcx, 0x20(%rsp)
    leaq 0x30(%rsp), %rcx
    call vorlen_capture_context
    movq 0x20(%rsp), %rax
    movq %rax, 0x80(%rcx)
    leaq 0x510(%rsp), %rax
    movq %rax, 0x98(%rcx)
    movq 0x508(%rsp), %rax
    movq %rax, 0xF8(%rcx)
    movq %rcx, 0x20(%rsp)
    movq 0x80(%rcx), %rcx
    call vorlen_dispatch_exception
    ud2
    .size vorlen_raise_exception, .-vorlen_raise_exception

    .globl vorlen_unwind
    .hidden vorlen_unwind
    .type vorlen_unwind, @function
vorlen_unwind:
    subq $0x508, %rsp
    movq %rcx, 0x28(%rsp)
    leaq 0x30(%rsp), %rcx
    call vorlen_capture_context
    movq 0x28(%rsp), %rax
    movq %rax, 0x80(%rcx)
    leaq 0x510(%rsp), %rax
    movq %rax, 0x98(%rcx)
    movq 0x508(%rsp), %rax
    movq %rax, 0xF8(%rcx)
    movq %rcx, 0x20(%rsp)
    movq 0x80(%rcx), %rcx
    call vorlen_unwind_from
    ud2
    .size vorlen_unwind, .-vorlen_unwind

    .globl vorlen_install_context
    .hidden vorlen_install_context
    .type vorlen_install_context, @function
vorlen_install_context:
    movq %rcx, %rax
    movdqu 0x1A0(%rax), %xmm0
    movdqu 0x1B0(%rax), %xmm1
    movdqu 0x1C0(%rax), %xmm2
    movdqu 0x1D0(%rax), %xmm3
    movdqu 0x1E0(%rax), %xmm4
    movdqu 0x1F0(%rax), %xmm5
    movdqu 0x200(%rax), %xmm6
    movdqu 0x210(%rax), %xmm7
    movdqu 0x220(%rax), %xmm8
    movdqu 0x230(%rax), %xmm9
    movdqu 0x240(%rax), %xmm10
    movdqu 0x250(%rax), %xmm11
    movdqu 0x260(%rax), %xmm12
    movdqu 0x270(%rax), %xmm13
    movdqu 0x280(%rax), %xmm14
    movdqu 0x290(%rax), %xmm15
    ldmxcsr 0x34(%rax)
    movq 0x98(%rax), %r11
    subq $8, %r11
    movq 0xF8(%rax), %r10
    movq %r10, (%r11)
    movq 0x80(%rax), %rcx
    movq 0x88(%rax), %rdx
    movq 0x90(%rax), %rbx
    movq 0xA0(%rax), %rbp
    movq 0xA8(%rax), %rsi
    movq 0xB0(%rax), %rdi
    movq 0xB8(%rax), %r8
    movq 0xC0(%rax), %r9
    movq 0xC8(%rax), %r10
    movq 0xD8(%rax), %r12
    movq 0xE0(%rax), %r13
    movq 0xE8(%rax), %r14
    movq 0xF0(%rax), %r15
    movq %r11, %rsp
    movq 0x78(%rax), %rax
    ret
    .size vorlen_install_context, .-vorlen_install_context
)");

namespace image_loader::detail {
namespace {

using namespace platform;
using Context = MachineContext;

constexpr DWORD kGccCppException = 0x20474343;  // "GCC": a C++ throw of GCC-built code
constexpr DWORD kStatusUnwind = 0xC0000027;
constexpr DWORD kNonContinuable = 0x01;
constexpr DWORD kUnwinding = 0x02;
constexpr DWORD kNestedCall = 0x10;
constexpr DWORD kTargetUnwind = 0x20;
constexpr DWORD kCollidedUnwind = 0x40;
constexpr int kContinueExecution = 0;
constexpr int kContinueSearch = 1;

struct ExceptionRecord {
    DWORD code;
    DWORD flags;
    ExceptionRecord* chained;
    void* address;
    DWORD count;
    DWORD padding;
    std::uint64_t information[15];
};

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

using LanguageHandler = int(IMAGE_API*)(ExceptionRecord* record, std::uint64_t frame, Context* context,
                                        DispatcherContext* dispatcher);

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

[[noreturn]] void End(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void End(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(endReason, sizeof endReason, format, arguments);
    va_end(arguments);
    EndImageCall(endReason);
}

StackRange ThreadStack() {
    const ThreadBlock& block = CurrentThreadBlock();
    return {block.StackLow(), block.StackHigh()};
}

struct ImageFrame {
    UnwindImage image;
    const char* file = "";
};

// The image holding `pc`; false when `pc` lies in no loaded image.
bool ImageOf(std::uint64_t pc, ImageFrame& frame) {
    const std::lock_guard lock(LoaderLock());
    const ImageRecord* image = ImageContaining(reinterpret_cast<const void*>(pc));
    if (image == nullptr) return false;
    frame.image = {reinterpret_cast<std::uintptr_t>(image->base), image->layout.sizeOfImage,
                   image->layout.directories[kExceptionDirectory], image->layout.sections,
                   image->layout.sectionAlignment};
    const std::size_t slash = image->file.find_last_of('/');
    frame.file = image->file.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return true;
}

bool OnSignalStack(std::uintptr_t address) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
    const auto low = reinterpret_cast<std::uintptr_t>(current.ss_sp);
    return address >= low && address - low < current.ss_size;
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
    installed = context;
    const bool targetOnSignalStack = OnSignalStack(installed.Rsp());
    Activation*& innermost = Innermost();
    while (innermost != nullptr) {
        const bool onSignalStack = OnSignalStack(innermost->callSp);
        const bool over = onSignalStack == targetOnSignalStack ? innermost->callSp < installed.Rsp() : onSignalStack;
        if (!over) break;
        innermost = innermost->outer;
    }
    if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
    vorlen_install_context(&installed);
}

int CallHandler(const void* handler, ExceptionRecord& record, std::uint64_t establisher, Context* context,
                DispatcherContext& dispatcher, bool unwinding, const Context* resume) {
    Activation self{unwinding, resume, reinterpret_cast<std::uintptr_t>(&self), Innermost()};
    Innermost() = &self;
    const int disposition = reinterpret_cast<LanguageHandler>(const_cast<void*>(handler))(
        &record, establisher, context, &dispatcher);
    Innermost() = self.outer;
    return disposition;
}

// Unwinds from `start` to the frame `target`, calling each frame's unwind handler, and installs the
// target frame's context with its instruction pointer at `targetIp` and `result` in RAX.
[[noreturn]] void UnwindTo(const Context& start, std::uint64_t target, std::uint64_t targetIp,
                           ExceptionRecord& record, std::uint64_t result) {
    record.flags |= kUnwinding;
    const StackRange stack = ThreadStack();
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
        if (!UnwindFrame(image.image, stack, kUnwindTerminationHandler, context, frame)) {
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
    if (!UnwindFrame(image.image, ThreadStack(), handlerType, *context, frame)) {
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

IMAGE_API void* AddVectoredHandler(DWORD /*first*/, void* handler) { return handler; }
IMAGE_API DWORD RemoveVectoredHandler(void* handler) { return handler != nullptr ? 1 : 0; }

}  // namespace

// Asks each frame's exception handler in turn, from the frame of `raised` up; one that takes the
// exception unwinds (RtlUnwindEx) and never returns here. Where none takes it, the call ends.
[[noreturn]] void DispatchException(ExceptionRecord& record, const Context& raised, const char* unhandled) {
    const StackRange stack = ThreadStack();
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
        if (!UnwindFrame(image.image, stack, kUnwindExceptionHandler, context, frame)) {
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
    for (platform::DWORD i = 0; i < record.count && arguments != nullptr; ++i) record.information[i] = arguments[i];
    char reason[128];
    if (code == image_loader::detail::kGccCppException) {
        std::snprintf(reason, sizeof reason,
                      "the image threw a C++ exception (code 0x%08X) that none of its frames caught", code);
    } else {
        std::snprintf(reason, sizeof reason, "the image raised exception 0x%08X, which none of its frames handled",
                      code);
    }
    image_loader::detail::DispatchException(record, start, reason);
}

// Reached from vorlen_unwind with the context of RtlUnwindEx's caller: the unwind starts there, as
// on Windows, whatever context buffer the caller passed.
extern "C" void IMAGE_API vorlen_unwind_from(std::uint64_t frame, std::uint64_t targetIp, void* record,
                                             std::uint64_t result, void* captured) {
    ExceptionRecord unwind{image_loader::detail::kStatusUnwind, 0, nullptr, nullptr, 0, 0, {}};
    auto* given = static_cast<ExceptionRecord*>(record);
    image_loader::detail::UnwindTo(*static_cast<Context*>(captured), frame, targetIp,
                                   given != nullptr ? *given : unwind, result);
}

namespace image_loader::detail {

std::span<const Adapter> ExceptionAdapters() {
    static const std::array kAdapters{
        Own("RaiseException", &vorlen_raise_exception),
        Own("RtlUnwindEx", &vorlen_unwind),
        Own("RtlVirtualUnwind", &VirtualUnwindAdapter),
        Own("RtlCaptureContext", &vorlen_capture_context),
        Own("RtlLookupFunctionEntry", &LookupFunctionEntry),
        Own("__C_specific_handler", &SpecificHandler),
        Own("AddVectoredExceptionHandler", &AddVectoredHandler),
        Own("RemoveVectoredExceptionHandler", &RemoveVectoredHandler),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
