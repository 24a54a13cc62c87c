// The loader's fault-signal handlers and the signal stack they run on during calls into images.
#pragma once

#include <signal.h>

#include <cstdint>

namespace image_loader::detail {

// Installs the loader's handlers of SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP, once per process,
// keeping the handlers they replace: a fault that is none of an image's goes on to those.
void InstallFaultHandlers();

// Puts this thread's signal stack in place; false, leaving things as they are, when the thread runs
// on a signal stack now or none can be made. `previous` is what to restore.
[[nodiscard]] bool UseSignalStack(stack_t& previous);

// Clears the sanitizer's marks of handler frames that an ended call jumped out of on this thread's
// signal stack, so that memory mapped there later is not taken for a dead frame.
void ForgetSignalStackFrames();

// The addresses [low, high) of this thread's signal stack, which the loader gives each thread for the
// time of its calls into images; empty when it has none.
void SignalStack(std::uintptr_t& low, std::uintptr_t& high);

// Turns the hardware fault `signal` raised on this thread inside a call into an image, by image code
// or by a function the image called, into the exception the image's handlers see (it then does not
// return). False when the fault is none of the image's: the loader's own, outside every image frame.
// Signals that are not faults of this thread, and faults outside any call, never reach it.
[[nodiscard]] bool DispatchFault(int signal, siginfo_t* info, void* context);

}  // namespace image_loader::detail
