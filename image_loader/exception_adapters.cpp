// KERNEL32.dll: raising and unwinding, table-driven as on x64 Windows. A raise walks the image's frames
// from the raising one up, unwinding each from its own unwind information (.pdata, .xdata) and asking
// its language handler; a handler that takes the exception unwinds to its frame (RtlUnwindEx), and the
// context of that frame is installed. A walk that climbs out of a handler the dispatcher called goes
// on where the walk that called it stood (collided and nested unwinds). Hardware faults of image code
// are raised as the exceptions Windows makes of them. A walk that meets a frame outside any loaded
// image (the loader's own call site) without a handler taking the exception, or unwind data the
// bounded unwind refuses, ends the call into the image with the reason instead.
#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"
#include "image_loader/virtual_unwind.h"
#include "platform/host/noted_locks.h"

// The context switches are written in assembly: capturing the caller's registers exactly, and
// installing a context (stack pointer, instruction pointer and all) cannot be done from C++. The
// entries of RaiseException and RtlUnwindEx align the stack themselves: image code may call them
// from a stack that is not 16-byte aligned, and the loader's own code must not fault for it.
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

    # An entry that captures its caller's registers, as they were at the call, into a context on an
    # aligned stack of its own, and calls `target` with the caller's first four arguments and that
    # context as the fifth. The caller's RCX is kept in a scratch slot while the capture runs.
    .macro CAPTURING_ENTRY name, target
    .globl \name
    .hidden \name
    .type \name, @function
\name:
    pushq %rbp
    movq %rsp, %rbp
    andq $-16, %rsp
    subq $0x500, %rsp
    movq %rcx, 0x28(%rsp)
    leaq 0x30(%rsp), %rcx
    call vorlen_capture_context
    movq 0x28(%rsp), %rax
    movq %rax, 0x80(%rcx)
    movq (%rbp), %rax
    movq %rax, 0xA0(%rcx)
    leaq 16(%rbp), %rax
    movq %rax, 0x98(%rcx)
    movq 8(%rbp), %rax
    movq %rax, 0xF8(%rcx)
    movq %rcx, 0x20(%rsp)
    movq 0x80(%rcx), %rcx
    call \target
    ud2
    .size \name, .-\name
    .endm

    CAPTURING_ENTRY vorlen_raise_exception, vorlen_dispatch_exception
    CAPTURING_ENTRY vorlen_unwind, vorlen_unwind_from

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
// Set while the dispatcher's own code walks this thread's frames (not while a handler runs): a
// fault then is the loader's, never the image's.
thread_local bool walking = false;
thread_local char endReason[256];

[[noreturn]] void End(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void End(const char* format, ...) {
    walking = false;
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
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    SignalStack(low, high);
    return address >= low && address < high;
}

// The stack a walk standing at `rsp` reads: the thread's, or the signal stack when a fault's
// dispatch has called a handler there.
StackRange StackAt(std::uint64_t rsp) {
    StackRange range;
    SignalStack(range.low, range.high);
    if (rsp >= range.low && rsp < range.high) return range;
    return ThreadStack();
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
    walking = false;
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
    walking = false;
    const auto disposition = static_cast<int>(CallImage(handler, &record, establisher, context, &dispatcher));
    walking = true;
    Innermost() = self.outer;
    return disposition;
}

// Unwinds from `start` to the frame `target`, calling each frame's unwind handler, and installs the
// target frame's context with its instruction pointer at `targetIp` and `result` in RAX.
[[noreturn]] void UnwindTo(const Context& start, std::uint64_t target, std::uint64_t targetIp,
                           ExceptionRecord& record, std::uint64_t result) {
    record.flags |= kUnwinding;
    walking = true;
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

IMAGE_API void* AddVectoredHandler(DWORD /*first*/, void* handler) { return handler; }
IMAGE_API DWORD RemoveVectoredHandler(void* handler) { return handler != nullptr ? 1 : 0; }

}  // namespace

// Asks each frame's exception handler in turn, from the frame of `raised` up; one that takes the
// exception unwinds (RtlUnwindEx) and never returns here. Where none takes it, the call ends.
[[noreturn]] void DispatchException(ExceptionRecord& record, const Context& raised, const char* unhandled) {
    walking = true;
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
    walking = false;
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
namespace {

constexpr DWORD kAccessViolation = 0xC0000005;
constexpr DWORD kInPageError = 0xC0000006;
constexpr DWORD kStackOverflow = 0xC00000FD;
constexpr DWORD kBreakpoint = 0x80000003;
constexpr std::uint64_t kExecute = 8;

struct FaultName {
    DWORD code;
    const char* name;
};
constexpr FaultName kFaultNames[] = {
    {kAccessViolation, "access violation"},        {kInPageError, "in-page error"},
    {0xC000001D, "illegal instruction"},           {0xC0000096, "privileged instruction"},
    {0xC0000094, "integer divide by zero"},        {0xC0000095, "integer overflow"},
    {0xC000008E, "float divide by zero"},          {0xC000008F, "float inexact result"},
    {0xC0000090, "float invalid operation"},       {0xC0000091, "float overflow"},
    {0xC0000093, "float underflow"},               {kBreakpoint, "breakpoint"},
    {0x80000004, "single step"},                   {0x80000002, "datatype misalignment"},
    {kStackOverflow, "stack overflow"},
};

const char* FaultNameOf(DWORD code) {
    for (const FaultName& entry : kFaultNames) {
        if (entry.code == code) return entry.name;
    }
    return "exception";
}

// The registers of `machine` in CONTEXT form.
void FromMachine(const mcontext_t& machine, Context& context) {
    static constexpr int kOrder[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    std::memset(context.bytes, 0, sizeof context.bytes);
    for (unsigned i = 0; i < 16; ++i) context.Reg(i) = static_cast<std::uint64_t>(machine.gregs[kOrder[i]]);
    context.Rip() = static_cast<std::uint64_t>(machine.gregs[REG_RIP]);
    const auto flags = static_cast<std::uint32_t>(machine.gregs[REG_EFL]);
    std::memcpy(context.bytes + 0x44, &flags, sizeof flags);
    const std::uint32_t contextFlags = 0x10000B;
    std::memcpy(context.bytes + 0x30, &contextFlags, sizeof contextFlags);
    if (machine.fpregs != nullptr) {
        std::memcpy(context.bytes + 0x34, &machine.fpregs->mxcsr, 4);
        for (unsigned i = 0; i < 16; ++i) std::memcpy(context.Xmm(i), &machine.fpregs->_xmm[i], 16);
    }
}

// The exception a fault is on Windows, its address and information.
void Classify(int signal, const siginfo_t& info, const mcontext_t& machine, ExceptionRecord& record,
              Context& context) {
    const auto address = reinterpret_cast<std::uint64_t>(info.si_addr);
    record.flags = 0;
    record.address = reinterpret_cast<void*>(context.Rip());
    switch (signal) {
        case SIGSEGV: {
            const auto error = static_cast<std::uint64_t>(machine.gregs[REG_ERR]);
            const ThreadBlock& block = CurrentThreadBlock();
            // Inside the guard below the stack, or the stack's last pages: the stack is used up.
            if (address < block.StackLow() + 0x4000 && address + 0x100000 >= block.StackLow()) {
                record.code = kStackOverflow;
                record.count = 2;
                record.information[0] = (error & 2) != 0 ? 1 : 0;
                record.information[1] = address;
                break;
            }
            record.code = kAccessViolation;
            record.count = 2;
            record.information[0] = (error & 0x10) != 0 ? kExecute : (error & 2) != 0 ? 1 : 0;
            // A protection fault of the processor (a non-canonical address) names no address.
            record.information[1] = info.si_code == SI_KERNEL ? ~std::uint64_t{0} : address;
            break;
        }
        case SIGBUS:
            if (info.si_code == BUS_ADRALN) {
                record.code = 0x80000002;
            } else {
                record.code = kInPageError;
                record.count = 3;
                record.information[1] = address;
                record.information[2] = 0xC000009C;  // the device data error the page could not be read with
            }
            break;
        case SIGILL: record.code = info.si_code == ILL_PRVOPC ? 0xC0000096 : 0xC000001D; break;
        case SIGFPE:
            switch (info.si_code) {
                case FPE_INTDIV: record.code = 0xC0000094; break;
                case FPE_INTOVF: record.code = 0xC0000095; break;
                case FPE_FLTDIV: record.code = 0xC000008E; break;
                case FPE_FLTRES: record.code = 0xC000008F; break;
                case FPE_FLTOVF: record.code = 0xC0000091; break;
                case FPE_FLTUND: record.code = 0xC0000093; break;
                default: record.code = 0xC0000090; break;
            }
            break;
        default:  // SIGTRAP
            if (info.si_code == TRAP_TRACE) {
                record.code = 0x80000004;
            } else {
                // The processor reports an int3 past the instruction; Windows points at it.
                record.code = kBreakpoint;
                if (info.si_code == SI_KERNEL) context.Rip() -= 1;
                record.address = reinterpret_cast<void*>(context.Rip());
                record.count = 1;
            }
            break;
    }
}

// The innermost image frame above a fault in the loader's own code (an adapter the image called),
// found from the loader's unwind tables.
struct ImageCaller {
    ImageFrame image;
    Context* context;
    bool found = false;
    int frames = 0;
};

_Unwind_Reason_Code FindImageCaller(_Unwind_Context* unwind, void* argument) {
    auto& caller = *static_cast<ImageCaller*>(argument);
    if (++caller.frames > 64) return _URC_END_OF_STACK;
    const auto ip = static_cast<std::uint64_t>(_Unwind_GetIP(unwind));
    if (ip == 0 || !ImageOf(ip, caller.image)) return _URC_NO_REASON;
    // DWARF numbers RAX, RDX, RCX, RBX, RSI, RDI, RBP, RSP, R8-R15; the XMM registers stay as they
    // were at the fault.
    static constexpr unsigned kContextIndex[16] = {0, 2, 1, 3, 6, 7, 5, 4, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int n = 0; n < 16; ++n) {
        if (n != 7) caller.context->Reg(kContextIndex[n]) = static_cast<std::uint64_t>(_Unwind_GetGR(unwind, n));
    }
    caller.context->Rsp() = static_cast<std::uint64_t>(_Unwind_GetCFA(unwind));
    caller.context->Rip() = ip;
    caller.found = true;
    return _URC_END_OF_STACK;
}

thread_local char faultReason[256];

// Reads the word at `address` of this thread's stack, where the sanitizer may mark the loader's own
// dead frames as out of scope.
__attribute__((no_sanitize("address"))) void CopyStackWord(std::uint64_t address, std::uint64_t& to) {
    const auto* from = reinterpret_cast<const volatile unsigned char*>(address);
    auto* into = reinterpret_cast<unsigned char*>(&to);
    for (std::size_t i = 0; i < sizeof to; ++i) into[i] = from[i];
}

}  // namespace

bool DispatchFault(int signal, siginfo_t* info, void* raw) {
    if (walking) return false;
    // From here on a fault is the loader's own: the dispatch sets this again as it walks.
    walking = true;
    const mcontext_t& machine = static_cast<ucontext_t*>(raw)->uc_mcontext;
    Context context;
    FromMachine(machine, context);
    ExceptionRecord record{0, 0, nullptr, nullptr, 0, 0, {}};
    Classify(signal, *info, machine, record, context);
    // A handler of the image that faults while it handles a fault is dispatched on the signal stack
    // again, each time deeper: past half of that stack the call ends, before the stack is used up.
    std::uintptr_t signalLow = 0;
    std::uintptr_t signalHigh = 0;
    SignalStack(signalLow, signalHigh);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here >= signalLow && here < signalHigh && here - signalLow < (signalHigh - signalLow) / 2) {
        int depth = 0;
        for (const Activation* at = Innermost(); at != nullptr; at = at->outer) ++depth;
        End("the image raised %s (0x%08X) at 0x%llX inside its handlers, %d calls deep: no stack is left "
            "for another dispatch",
            FaultNameOf(record.code), record.code, static_cast<unsigned long long>(context.Rip()), depth);
    }
    ImageFrame image;
    const char* where = "at";
    const auto pc = context.Rip();
    if (!ImageOf(pc, image)) {
        // The instruction at the PC could not be fetched: a jump or call to where no code is, made by
        // the image or by a function of ours that called a pointer the image gave it (a start-up
        // routine, a callback). It is an access violation executing that address whatever the
        // mapping there says, raised on behalf of the image frame that made the jump.
        const bool wildJump = signal == SIGSEGV && reinterpret_cast<std::uint64_t>(info->si_addr) == pc;
        if (wildJump) {
            record.code = kAccessViolation;
            record.count = 2;
            record.information[0] = kExecute;
            record.information[1] = pc;
        }
        if (wildJump || (record.code == kAccessViolation && record.information[0] == kExecute)) {
            // The frame above is the caller's, found by the return address a call left.
            std::uint64_t returnAddress = 0;
            const StackRange stack = StackAt(context.Rsp());
            const bool readable = context.Rsp() >= stack.low && context.Rsp() + 8 <= stack.high;
            if (readable) CopyStackWord(context.Rsp(), returnAddress);
            if (readable && ImageOf(returnAddress, image)) {
                context.Rip() = returnAddress;
                context.Rsp() += 8;
                where = "jumped to from";
            } else if (wildJump) {
                // Called by a function of ours: the image frame is the first above it, found by
                // unwinding from the return address as if the call had returned.
                auto& registers = static_cast<ucontext_t*>(raw)->uc_mcontext.gregs;
                const greg_t savedRip = registers[REG_RIP];
                const greg_t savedRsp = registers[REG_RSP];
                ImageCaller caller{{}, &context};
                // Only an address inside one of the process's own objects is unwound from: the
                // unwinder reads the code at an address it has no tables for.
                Dl_info object{};
                if (readable && returnAddress != 0 && dladdr(reinterpret_cast<void*>(returnAddress), &object) != 0) {
                    registers[REG_RIP] = static_cast<greg_t>(returnAddress);
                    registers[REG_RSP] = static_cast<greg_t>(context.Rsp() + 8);
                    _Unwind_Backtrace(FindImageCaller, &caller);
                }
                registers[REG_RIP] = savedRip;
                registers[REG_RSP] = savedRsp;
                if (!caller.found) {
                    End("the image's code jumped to 0x%llX, where no code is (access violation executing "
                        "address 0x%llX), from no frame of the image that could be found",
                        static_cast<unsigned long long>(pc), static_cast<unsigned long long>(pc));
                }
                image = caller.image;
                where = "jumping from a function called from";
            } else {
                return walking = false;
            }
        } else {
            ImageCaller caller{{}, &context};
            _Unwind_Backtrace(FindImageCaller, &caller);
            if (!caller.found) return walking = false;
            image = caller.image;
            where = "in a function called from";
        }
    }
    const auto offset = static_cast<unsigned long long>(context.Rip() - image.image.base);
    const int used = std::snprintf(faultReason, sizeof faultReason, "the image raised %s (0x%08X) %s offset 0x%llX of %s",
                                   FaultNameOf(record.code), record.code, where, offset, image.file);
    if (record.code == kAccessViolation && used > 0 && static_cast<std::size_t>(used) < sizeof faultReason) {
        const std::uint64_t kind = record.information[0];
        std::snprintf(faultReason + used, sizeof faultReason - static_cast<std::size_t>(used),
                      ", %s address 0x%llX", kind == kExecute ? "executing" : kind == 1 ? "writing" : "reading",
                      static_cast<unsigned long long>(record.information[1]));
    }
    std::strncat(faultReason, ", which none of its frames handled", sizeof faultReason - std::strlen(faultReason) - 1);
    DispatchException(record, context, faultReason);
}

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
