// The system calls left to a module's code once the child is contained, as a seccomp filter: what the
// loader and the served functions still do per call (memory, futexes, the thread's GS and signal
// stack, returning from signals, clocks and sleeping), reading and writing the channel, and exiting.
// Nothing that reaches files, processes or the network. Any other call traps (SIGSYS).
#pragma once

#include <string>

namespace regscript::containment {

struct FilterPlan {
    int channel = -1;
    // A descriptor standard error is relayed through (sanitizer builds), or -1.
    int relay = -1;
    // The process's own id, which tgkill may name (abort's signal to itself).
    int process = 0;
    // While a host library is loaded: files opened for reading only (Landlock says which), and read,
    // mapped, examined and closed. A filter without it is stacked on top once the library is loaded.
    bool libraryLoading = false;
};

// Loads the filter into the calling process; for good. False when the kernel refuses it.
[[nodiscard]] bool LoadSystemCallFilter(const FilterPlan& plan);

// "openat (257)" for system call 257 on this machine.
[[nodiscard]] std::string SystemCallName(int number);

}  // namespace regscript::containment
