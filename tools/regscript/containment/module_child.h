// A module's code run contained: in a child process forked before any store is read, which does what
// the loader needs with the tool's rights, then gives them up (no new privileges, the unprivileged
// user when started as root, no descriptor but the channel, the system call filter) before the
// module's first instruction. Its registry calls come to the parent over the channel; whatever the
// child does, the parent ends the call with one line naming what ended it.
#pragma once

#include <sched.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win_api.h"

namespace regscript::containment {

// How a contained call ended: its HRESULT, and the line saying why when it did not end by returning.
struct CallOutcome {
    platform::HRESULT result = platform::S_OK;
    std::string line;
    bool reached = false;  // the module's export was called
};

// What the child's body works with.
class ChildSide {
public:
    explicit ChildSide(int channel, int relay) : channel(channel), relay(relay) {}
    [[nodiscard]] int Channel() const { return channel; }

    // Gives up the tool's rights; from here on only the channel is reachable. A step that fails ends
    // the child with a line saying so, before any of the module's code runs. Once only.
    void Contain() { Restrict(nullptr); }
    // As Contain, but the host library `library` may still be loaded: files opened for reading only,
    // and only the library and the system's library folders (Landlock). Seal() ends that.
    void ContainForLibraryLoading(const std::string& library) { Restrict(&library); }
    // Stacks the filter without the library loading's allowance.
    void Seal();
    [[nodiscard]] bool Contained() const { return contained; }
    // Waits until the parent starts the call (it has read the stores by then).
    void AwaitStart();
    // The module's debug output, for the parent to show.
    void Debug(std::string_view text) const;
    // The call's outcome; the child may still run the module's shutdown code afterwards.
    void Report(const CallOutcome& outcome) const;
    // Ends the child; in the sanitizer builds after the leak check.
    [[noreturn]] void Exit() const;

private:
    void Restrict(const std::string* library);
    [[noreturn]] void Refuse(const std::string& why) const;

    int channel;
    int relay;
    bool contained = false;
};

struct CallLimits {
    std::chrono::milliseconds timeout{30000};
    // The bound as the user gave it, for the line that names it: "--timeout 30".
    std::string timeoutText = "30";
    bool showDebugOutput = false;
};

class ModuleChild {
public:
    // Forks the child, which runs `body` and then exits. Null with `error` when no child can be made.
    [[nodiscard]] static std::unique_ptr<ModuleChild> Fork(const std::function<void(ChildSide&)>& body,
                                                           std::string& error);
    ModuleChild(const ModuleChild&) = delete;
    ModuleChild& operator=(const ModuleChild&) = delete;
    // Ends a child still running and waits for it.
    ~ModuleChild();

    // Starts the call and serves the child's registry calls on the host registry until the child ends,
    // the bound passes or the user interrupts (SIGINT, SIGTERM); gives the outcome.
    [[nodiscard]] CallOutcome Run(const CallLimits& limits);

    struct Ending;

private:
    ModuleChild(int pid, int channel, int relay) : pid(pid), channel(channel), relay(relay) {}
    void Reap(int& status);

    int pid;
    int channel;
    int relay;
    bool reaped = false;
    std::optional<cpu_set_t> processors;  // the tool's own, while it is held to one for the call
};

}  // namespace regscript::containment
