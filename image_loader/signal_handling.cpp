// Fault-signal handlers: an image's fault goes to the exception dispatch, any other where it went before.
#include "image_loader/signal_handling.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <cerrno>
#include <iterator>
#include <mutex>

#include "image_loader/memory_probe.h"
#include "image_loader/thread_environment.h"

// Present in sanitizer builds: marks memory as addressable again; tells whether an error report has begun.
extern "C" __attribute__((weak)) void __asan_unpoison_memory_region(void const volatile* address, std::size_t size);
extern "C" __attribute__((weak)) int __asan_report_present();

namespace image_loader::detail {
namespace {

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

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
struct sigaction previousActions[std::size(kFaultSignals)];

void TakeDefaultAction(int signal, bool raiseAgain);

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
    TakeDefaultAction(signal, info->si_code <= 0 || signal == SIGTRAP);
}

// A fault returned from happens again, now with the default action; a trap or a sent signal does not,
// and is raised again.
void TakeDefaultAction(int signal, bool raiseAgain) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (raiseAgain) raise(signal);
}

// A fault while the sanitizer reports an error, or in the sanitizer's own code, is left to it: ending
// the image's call from there would leave the sanitizer's locks held, and the run would hang at exit
// instead of showing the report. A jump into the sanitizer's memory (the fault is at the address
// jumped to) is the image's.
bool SanitizersOwn(const siginfo_t& info, const void* context) {
    if (__asan_report_present == nullptr) return false;
    if (__asan_report_present() != 0) return true;
    const auto pc = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP];
    if (reinterpret_cast<greg_t>(info.si_addr) == pc) return false;
    Dl_info runtime{};
    Dl_info own{};
    Dl_info at{};
    return dladdr(reinterpret_cast<void*>(__asan_report_present), &runtime) != 0 &&
           dladdr(reinterpret_cast<void*>(&PassOn), &own) != 0 && runtime.dli_fbase != own.dli_fbase &&
           dladdr(reinterpret_cast<void*>(pc), &at) != 0 && at.dli_fbase == runtime.dli_fbase;
}

void OnFault(int signal, siginfo_t* info, void* context) {
    if ((signal == SIGSEGV || signal == SIGBUS) && ResumeFaultedProbe(context)) return;
    const int savedErrno = errno;
    // A fault signal sent while image code runs (by the image itself, through a raw system call) is no
    // fault of anyone's code: it ends the process as the signal's default action does, whatever
    // handler a sanitizer or fuzzer installed before the loader's, which would report it as a crash.
    if (InsideImageCall() && info->si_code <= 0) {
        TakeDefaultAction(signal, true);
        return;
    }
    if (InsideImageCall() && !SanitizersOwn(*info, context) && DispatchFault(signal, info, context)) return;
    errno = savedErrno;
    PassOn(signal, info, context);
}

}  // namespace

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

void ForgetSignalStackFrames() { ForgetFrames(signalStack.memory); }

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

void SignalStack(std::uintptr_t& low, std::uintptr_t& high) {
    low = reinterpret_cast<std::uintptr_t>(signalStack.memory);
    high = low == 0 ? 0 : low + kSignalStackSize;
}

}  // namespace image_loader::detail
