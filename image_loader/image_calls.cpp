// Calls into an image: the register-saving frame, GS set meanwhile, the jump back when a call is ended.
#include <asm/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "image_loader/adapter_gate.h"
#include "image_loader/signal_handling.h"
#include "image_loader/thread_environment.h"
#include "platform/host/error_line.h"
#include "platform/host/noted_locks.h"

extern "C" {
// The innermost frame of vorlen_call_image on this thread, which keeps the frame it is nested in:
// found through FS, which image code does not change, when the callee left no register to trust.
__attribute__((visibility("hidden"), tls_model("initial-exec"))) __thread std::uintptr_t vorlen_image_call_frame = 0;
[[noreturn]] __attribute__((visibility("hidden"))) void vorlen_image_moved_stack(const void* target,
                                                                                 std::int64_t moved);
}

// The frame, from its stack pointer at the call: 0x00 the callee's home slots, 0x20 RBX, RSI, RDI,
// R12-R15, 0x58 the target, 0x60 the outer frame, 0x68 the arguments while the stack below is cleared
// (of what the loader's own frames left there, which the image must not find), 0x80 XMM6-XMM15, 0x120
// the caller's RBP, then the return address. The callee is called with the stack aligned as the
// convention wants it. The block gives back the section it found: the compiler goes on emitting the
// thread-local data below into it.
asm(R"(
    .pushsection .text
    .globl vorlen_call_image
    .hidden vorlen_call_image
    .type vorlen_call_image, @function
vorlen_call_image:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    subq $0x120, %rsp
    .cfi_adjust_cfa_offset 0x120
    movq %rbx, 0x20(%rsp)
    .cfi_rel_offset %rbx, 0x20
    movq %rsi, 0x28(%rsp)
    .cfi_rel_offset %rsi, 0x28
    movq %rdi, 0x30(%rsp)
    .cfi_rel_offset %rdi, 0x30
    movq %r12, 0x38(%rsp)
    .cfi_rel_offset %r12, 0x38
    movq %r13, 0x40(%rsp)
    .cfi_rel_offset %r13, 0x40
    movq %r14, 0x48(%rsp)
    .cfi_rel_offset %r14, 0x48
    movq %r15, 0x50(%rsp)
    .cfi_rel_offset %r15, 0x50
    movq %rdi, 0x58(%rsp)
    movaps %xmm6, 0x80(%rsp)
    movaps %xmm7, 0x90(%rsp)
    movaps %xmm8, 0xA0(%rsp)
    movaps %xmm9, 0xB0(%rsp)
    movaps %xmm10, 0xC0(%rsp)
    movaps %xmm11, 0xD0(%rsp)
    movaps %xmm12, 0xE0(%rsp)
    movaps %xmm13, 0xF0(%rsp)
    movaps %xmm14, 0x100(%rsp)
    movaps %xmm15, 0x110(%rsp)
    movq vorlen_image_call_frame@gottpoff(%rip), %rax
    movq %fs:(%rax), %r10
    movq %r10, 0x60(%rsp)
    movq %rsp, %fs:(%rax)
    movq %rdx, 0x68(%rsp)
    movq %rcx, 0x70(%rsp)
    movq %r8, 0x78(%rsp)
)" VORLEN_CLEAR_STACK_BELOW("2") R"(
    movq 0x58(%rsp), %rdi
    movq 0x28(%rsp), %rsi
    movq 0x68(%rsp), %rdx
    movq 0x70(%rsp), %rcx
    movq 0x78(%rsp), %r8
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    movq %rdi, %rax
    movq %r8, %r9
    movq %rcx, %r8
    movq %rsi, %rcx
    callq *%rax
    movq vorlen_image_call_frame@gottpoff(%rip), %rcx
    movq %fs:(%rcx), %rdx
    movq %rsp, %r8
    movq %rdx, %rsp
    movq 0x60(%rsp), %r9
    movq %r9, %fs:(%rcx)
    cld
    movq 0x20(%rsp), %rbx
    movq 0x28(%rsp), %rsi
    movq 0x30(%rsp), %rdi
    movq 0x38(%rsp), %r12
    movq 0x40(%rsp), %r13
    movq 0x48(%rsp), %r14
    movq 0x50(%rsp), %r15
    movaps 0x80(%rsp), %xmm6
    movaps 0x90(%rsp), %xmm7
    movaps 0xA0(%rsp), %xmm8
    movaps 0xB0(%rsp), %xmm9
    movaps 0xC0(%rsp), %xmm10
    movaps 0xD0(%rsp), %xmm11
    movaps 0xE0(%rsp), %xmm12
    movaps 0xF0(%rsp), %xmm13
    movaps 0x100(%rsp), %xmm14
    movaps 0x110(%rsp), %xmm15
    movq 0x120(%rsp), %rbp
    cmpq %rsp, %r8
    jne 1f
    addq $0x128, %rsp
    .cfi_adjust_cfa_offset -0x128
    ret
    .cfi_adjust_cfa_offset 0x128
1:  movq 0x58(%rsp), %rdi
    subq %rsp, %r8
    movq %r8, %rsi
    call vorlen_image_moved_stack
    ud2
    .cfi_endproc
    .size vorlen_call_image, .-vorlen_call_image
    .popsection
)");

namespace image_loader::detail {
namespace {

struct CallFrame {
    std::jmp_buf jump;
    char reason[320];  // set from a signal handler too: no allocation
    CallFrame* outer;
    std::size_t notedLocks;  // the host layer's locks this thread held when the call began
    std::uintptr_t imageCallFrame;  // the innermost frame of vorlen_call_image when the call began
};

thread_local CallFrame* innermostCall = nullptr;
thread_local void* dispatchActivations = nullptr;

std::uintptr_t ReadGs() {
    unsigned long base = 0;
    if (syscall(SYS_arch_prctl, ARCH_GET_GS, &base) != 0) return 0;
    return base;
}

void WriteGs(std::uintptr_t base) {
    if (syscall(SYS_arch_prctl, ARCH_SET_GS, base) != 0) {
        std::fputs("image loader: cannot set the GS base of this thread\n", stderr);
        std::abort();
    }
}

// Called only from CallInImageContext, after the frame is linked: kept apart so that nothing of the
// caller lives in registers across the jump back.
bool RunFrame(CallFrame& frame, void (*body)(void*), void* context) {
    if (setjmp(frame.jump) != 0) return false;
    body(context);
    return true;
}

}  // namespace

bool CallInImageContext(void (*body)(void*), void* context, std::string& reason) {
    ThreadBlock& block = CurrentThreadBlock();
    const bool outermost = innermostCall == nullptr;
    const std::uintptr_t savedGs = outermost ? ReadGs() : 0;
    if (outermost) WriteGs(reinterpret_cast<std::uintptr_t>(block.Address()));
    // The gate clears no closer to the stack's end than the part a stack overflow is found in.
    SetGateStackLow(block.StackLow() == 0 ? 0 : block.StackLow() + 0x10000);
    InstallFaultHandlers();
    stack_t previousStack{};
    const bool ownStack = outermost && UseSignalStack(previousStack);
    CallFrame frame;
    frame.outer = innermostCall;
    frame.notedLocks = host::detail::NotedLockCount();
    frame.imageCallFrame = vorlen_image_call_frame;
    innermostCall = &frame;
    void* const outerActivations = dispatchActivations;
    dispatchActivations = nullptr;
    const bool completed = RunFrame(frame, body, context);
    // An ended call jumped past every frame of ours that the image called: the locks they held go too.
    if (!completed) host::detail::ReleaseNotedLocksPast(frame.notedLocks);
    vorlen_image_call_frame = frame.imageCallFrame;
    if (!completed && ownStack) ForgetSignalStackFrames();
    dispatchActivations = outerActivations;
    innermostCall = frame.outer;
    if (ownStack) sigaltstack(&previousStack, nullptr);
    if (outermost) WriteGs(savedGs);
    if (!completed) reason = frame.reason;
    return completed;
}

void LeaveImageCallFrames(bool (*left)(std::uintptr_t, const void*), const void* jump) {
    while (vorlen_image_call_frame != 0 && left(vorlen_image_call_frame, jump)) {
        vorlen_image_call_frame = *reinterpret_cast<const std::uintptr_t*>(vorlen_image_call_frame + 0x60);
    }
}

bool InsideImageCall() { return innermostCall != nullptr; }

void*& DispatchActivations() { return dispatchActivations; }

void EndImageCall(const char* reason) {
    CallFrame* frame = innermostCall;
    if (frame == nullptr) {
        std::fprintf(stderr, "image loader: %s outside any call into the image\n", reason);
        std::abort();
    }
    host::LineInto(frame->reason, "%s", reason);
    std::longjmp(frame->jump, 1);
}

}  // namespace image_loader::detail

// Reached from vorlen_call_image, with its frame restored, when the callee returned with the stack
// pointer elsewhere than the convention puts it (a callee that pops its arguments, a damaged one).
void vorlen_image_moved_stack(const void* target, std::int64_t moved) {
    thread_local char reason[160];
    host::LineInto(reason, "the image's function at %p returned with its stack pointer moved by %+lld bytes",
                   target, static_cast<long long>(moved));
    image_loader::detail::EndImageCall(reason);
}
