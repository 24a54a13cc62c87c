// Thread blocks reached through GS, set with arch_prctl around each call into an image, and the
// jump back to the caller when the image ends a call.
#include "image_loader/thread_environment.h"

#include <asm/prctl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

#include "platform/host/noted_locks.h"

// Present in sanitizer builds: marks memory as addressable again.
extern "C" __attribute__((weak)) void __asan_unpoison_memory_region(void const volatile* address, std::size_t size);

extern "C" {
// The innermost frame of vorlen_call_image on this thread, which keeps the frame it is nested in:
// found through FS, which image code does not change, when the callee left no register to trust.
__attribute__((visibility("hidden"), tls_model("initial-exec"))) __thread std::uintptr_t vorlen_image_call_frame = 0;
[[noreturn]] __attribute__((visibility("hidden"))) void vorlen_image_moved_stack(const void* target,
                                                                                 std::int64_t moved);
}

// The frame, from its stack pointer at the call: 0x00 the callee's home slots, 0x20 RBX, RSI, RDI,
// R12-R15, 0x58 the target, 0x60 the outer frame, 0x80 XMM6-XMM15, 0x120 the caller's RBP, then the
// return address. The callee is called with the stack aligned as the convention wants it.
asm(R"(
    .text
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
)");

namespace image_loader::detail {
namespace {

// The process block: zero but for what start-up code reads. Never freed: thread blocks of threads
// that outlive every image still point at it.
unsigned char* ProcessBlock() {
    static unsigned char* block = [] {
        auto* made = static_cast<unsigned char*>(std::calloc(1, 0x400));
        // A non-null process heap, so that code testing for one finds it; the heap functions are not served.
        const std::uintptr_t heap = 0x10000;
        std::memcpy(made + kPebProcessHeap, &heap, sizeof heap);
        return made;
    }();
    return block;
}

std::atomic<ThreadExitHook> threadExitHook{nullptr};

struct CallFrame {
    std::jmp_buf jump;
    char reason[320];  // set from a signal handler too: no allocation
    CallFrame* outer;
    std::size_t notedLocks;  // the host layer's locks this thread held when the call began
    std::uintptr_t imageCallFrame;  // the innermost frame of vorlen_call_image when the call began
};

thread_local CallFrame* innermostCall = nullptr;
thread_local void* dispatchActivations = nullptr;

// Owns the thread's block and runs the exit hook before freeing it.
struct ThreadBlockOwner {
    std::unique_ptr<ThreadBlock> block;
    ~ThreadBlockOwner() {
        if (block == nullptr) return;
        if (const ThreadExitHook hook = threadExitHook.load()) hook(*block);
    }
};

thread_local ThreadBlockOwner threadBlock;

void Store(unsigned char* block, std::size_t offset, const void* value) {
    std::memcpy(block + offset, &value, sizeof value);
}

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

// Faults are handled on a stack of their own, so that a fault of a thread whose stack is used up (a
// stack overflow in image code) is reported too.
constexpr std::size_t kSignalStackSize = 256 * 1024;

// Handler frames an ended call jumped out of stay marked on the signal stack by the address
// sanitizer; its marks are cleared after each such call and before the stack is given back, so that
// memory mapped there later is not taken for a dead frame.
void ForgetFrames(void* memory) {
    if (memory != nullptr && __asan_unpoison_memory_region != nullptr) {
        __asan_unpoison_memory_region(memory, kSignalStackSize);
    }
}

struct OwnSignalStack {
    void* memory = nullptr;
    ~OwnSignalStack() {
        ForgetFrames(memory);
        if (memory != nullptr) munmap(memory, kSignalStackSize);
    }
};

thread_local OwnSignalStack signalStack;

// Puts this thread's signal stack in place; false, leaving things as they are, when the thread runs
// on a signal stack now or none can be made. `previous` is what to restore.
bool UseSignalStack(stack_t& previous) {
    if (sigaltstack(nullptr, &previous) != 0 || (previous.ss_flags & SS_ONSTACK) != 0) return false;
    if (signalStack.memory == nullptr) {
        void* memory = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) return false;
        signalStack.memory = memory;
    }
    stack_t own{};
    own.ss_sp = signalStack.memory;
    own.ss_size = kSignalStackSize;
    return sigaltstack(&own, nullptr) == 0;
}

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct sigaction previousActions[std::size(kFaultSignals)];

// A fault that is none of an image's goes where it went before the loader's handlers: the previous
// handler (a sanitizer's, a fuzzer's), or the default action, which ends the process as it would
// have ended without the loader.
void PassOn(int signal, siginfo_t* info, void* context) {
    std::size_t index = 0;
    while (index + 1 < std::size(kFaultSignals) && kFaultSignals[index] != signal) ++index;
    const struct sigaction& previous = previousActions[index];
    // The handler and the handler with information share their place: the default and the ignoring
    // action are no functions, whichever form the flags name.
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        if ((previous.sa_flags & SA_SIGINFO) != 0) {
            previous.sa_sigaction(signal, info, context);
        } else {
            previous.sa_handler(signal);
        }
        return;
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    // A fault returned from happens again, now with the default action; a trap or a sent signal does not.
    if (info->si_code <= 0 || signal == SIGTRAP) raise(signal);
}

void OnFault(int signal, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    if (innermostCall != nullptr && info->si_code > 0 && DispatchFault(signal, info, context)) return;
    errno = savedErrno;
    PassOn(signal, info, context);
}

void InstallFaultHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnFault;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(kFaultSignals); ++i) {
            sigaction(kFaultSignals[i], &action, &previousActions[i]);
        }
    });
}

// Called only from CallInImageContext, after the frame is linked: kept apart so that nothing of the
// caller lives in registers across the jump back.
bool RunFrame(CallFrame& frame, void (*body)(void*), void* context) {
    if (setjmp(frame.jump) != 0) return false;
    body(context);
    return true;
}

}  // namespace

ThreadBlock::ThreadBlock()
    : block(static_cast<unsigned char*>(std::aligned_alloc(64, kTebSize))),
      imageTls(static_cast<void**>(std::calloc(kImageTlsSlotCount, sizeof(void*)))),
      threadId(static_cast<std::uint32_t>(syscall(SYS_gettid))) {
    if (block == nullptr || imageTls == nullptr) {
        std::fputs("image loader: out of memory for a thread block\n", stderr);
        std::abort();
    }
    std::memset(block, 0, kTebSize);
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t stackSize = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &stackSize);
        pthread_attr_destroy(&attributes);
    }
    stackLow = reinterpret_cast<std::uintptr_t>(low);
    stackHigh = stackLow + stackSize;
    Store(block, kTebStackBase, static_cast<unsigned char*>(low) + stackSize);
    Store(block, kTebStackLimit, low);
    Store(block, kTebSelf, block);
    Store(block, kTebProcessId, reinterpret_cast<void*>(static_cast<std::uintptr_t>(getpid())));
    Store(block, kTebThreadId, reinterpret_cast<void*>(static_cast<std::uintptr_t>(threadId)));
    Store(block, kTebTlsPointer, imageTls);
    Store(block, kTebPeb, ProcessBlock());
}

ThreadBlock::~ThreadBlock() {
    std::free(imageTls);
    std::free(block);
}

std::uint32_t& ThreadBlock::LastError() { return *reinterpret_cast<std::uint32_t*>(block + kTebLastError); }

void*& ThreadBlock::TlsSlot(std::size_t index) { return reinterpret_cast<void**>(block + kTebTlsSlots)[index]; }

ThreadBlock& CurrentThreadBlock() {
    if (threadBlock.block == nullptr) threadBlock.block = std::make_unique<ThreadBlock>();
    return *threadBlock.block;
}

void SetThreadExitHook(ThreadExitHook hook) { threadExitHook = hook; }

bool CallInImageContext(void (*body)(void*), void* context, std::string& reason) {
    ThreadBlock& block = CurrentThreadBlock();
    const bool outermost = innermostCall == nullptr;
    const std::uintptr_t savedGs = outermost ? ReadGs() : 0;
    if (outermost) WriteGs(reinterpret_cast<std::uintptr_t>(block.Address()));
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
    if (!completed && ownStack) ForgetFrames(signalStack.memory);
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

void SignalStack(std::uintptr_t& low, std::uintptr_t& high) {
    low = reinterpret_cast<std::uintptr_t>(signalStack.memory);
    high = low == 0 ? 0 : low + kSignalStackSize;
}

void*& DispatchActivations() { return dispatchActivations; }

void EndImageCall(const char* reason) {
    CallFrame* frame = innermostCall;
    if (frame == nullptr) {
        std::fprintf(stderr, "image loader: %s outside any call into the image\n", reason);
        std::abort();
    }
    std::snprintf(frame->reason, sizeof frame->reason, "%s", reason);
    std::longjmp(frame->jump, 1);
}

}  // namespace image_loader::detail

// Reached from vorlen_call_image, with its frame restored, when the callee returned with the stack
// pointer elsewhere than the convention puts it (a callee that pops its arguments, a damaged one).
void vorlen_image_moved_stack(const void* target, std::int64_t moved) {
    thread_local char reason[160];
    std::snprintf(reason, sizeof reason, "the image's function at %p returned with its stack pointer moved by %+lld bytes",
                  target, static_cast<long long>(moved));
    image_loader::detail::EndImageCall(reason);
}
