// The contained child: forked, set up, stripped of its rights and filtered; and the parent's side,
// which starts its call, serves its registry calls and names what ended it.
#include "tools/regscript/containment/module_child.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/host/error_line.h"
#include "tools/regscript/containment/channel.h"
#include "tools/regscript/containment/library_landlock.h"
#include "tools/regscript/containment/registry_forwarding.h"
#include "tools/regscript/containment/sanitizer_allowance.h"
#include "tools/regscript/containment/system_call_filter.h"
#include "stores/text_files.h"

extern "C" __attribute__((weak)) int __lsan_do_recoverable_leak_check();
extern char** environ;

namespace regscript::containment {
namespace {

using platform::HRESULT;

// The unprivileged user and group a child started as root runs as: nobody and nogroup.
constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;
constexpr int kExitRefusedCall = 120;
constexpr int kExitNotContained = 119;
constexpr int kExitLeaks = 23;
constexpr std::size_t kMaxLineBytes = 4096;
// No other process of the unprivileged user may trace the child; in the sanitizer builds the leak
// check's own tracer must.
constexpr int kSanitizerDumpable = kSanitizerBuild ? 1 : 0;

// ---- The child ---------------------------------------------------------------------------------------

int childChannel = -1;

// A refused system call: its number to the parent, then the end of the child. Only calls the filter
// allows are made here.
void OnRefusedCall(int, siginfo_t* info, void*) {
    const auto number = static_cast<std::uint32_t>(info->si_syscall);
    const unsigned char frame[] = {5, 0, 0, 0, static_cast<unsigned char>(MessageKind::RefusedCall),
                                   static_cast<unsigned char>(number), static_cast<unsigned char>(number >> 8),
                                   static_cast<unsigned char>(number >> 16), static_cast<unsigned char>(number >> 24)};
    static_cast<void>(::write(childChannel, frame, sizeof frame));
    _exit(kExitRefusedCall);
}

// The environment may hold secrets (a signing password): its strings are wiped where they lie, the
// process's first stack among them, so that the module's code finds none of them in memory.
void WipeEnvironment() {
    if (environ != nullptr) {
        for (char** entry = environ; *entry != nullptr; ++entry) std::memset(*entry, 0, std::strlen(*entry));
    }
    clearenv();
}

void CloseOtherDescriptors(int keep, int alsoKeep) {
    int low = std::min(keep, alsoKeep < 0 ? keep : alsoKeep);
    int high = std::max(keep, alsoKeep);
    if (low > 0) close_range(0, static_cast<unsigned>(low - 1), 0);
    if (high > low + 1) close_range(static_cast<unsigned>(low + 1), static_cast<unsigned>(high - 1), 0);
    close_range(static_cast<unsigned>(high + 1), ~0U, 0);
}

// The sanitizer runtime makes pipes to probe memory and writes to them; with standard input and
// output held by /dev/null (read only), its descriptors are above 2 and the module's writes to
// standard output stay refused.
void HoldStandardDescriptors() {
    for (int fd = 0; fd <= STDOUT_FILENO; ++fd) {
        const int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            dup2(held, fd);
            close(held);
        }
    }
}

bool DropToUnprivilegedUser(std::string& why) {
    if (geteuid() != 0) return true;
    if (setgroups(0, nullptr) != 0 || setresgid(kUnprivilegedGroup, kUnprivilegedGroup, kUnprivilegedGroup) != 0 ||
        setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0) {
        why = host::SystemError("cannot switch to the unprivileged user nobody");
        return false;
    }
    return true;
}

// A host library is loaded from where the user put it, which the unprivileged user may not reach: its
// child keeps the user but no capability, and Landlock and the filter keep it from everything else.
bool DropCapabilities(std::string& why) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, none) != 0) {
        why = host::SystemError("cannot give up the tool's capabilities");
        return false;
    }
    return true;
}

bool TrapRefusedCalls() {
    struct sigaction action {};
    action.sa_sigaction = OnRefusedCall;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSYS, &action, nullptr) == 0;
}

pid_t parentProcess = 0;

bool PinToThisProcessor() {
    const int processor = sched_getcpu();
    if (processor < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    return sched_setaffinity(0, sizeof one, &one) == 0;
}

// ---- The parent --------------------------------------------------------------------------------------

volatile sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// SIGINT, SIGTERM and SIGHUP end the call instead of the tool while it runs: blocked but while the
// parent waits, and then only noted; afterwards they act as before.
class InterruptWatch {
public:
    InterruptWatch() {
        interrupted = 0;
        sigset_t watched;
        sigemptyset(&watched);
        struct sigaction action {};
        action.sa_handler = OnInterrupt;
        sigemptyset(&action.sa_mask);
        // A signal the tool was started ignoring (SIGHUP under nohup) stays ignored.
        for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
            sigaction(kInterruptSignals[i], nullptr, &previous[i]);
            if (previous[i].sa_handler == SIG_IGN) continue;
            sigaddset(&watched, kInterruptSignals[i]);
            sigaction(kInterruptSignals[i], &action, nullptr);
        }
        sigprocmask(SIG_BLOCK, &watched, &waiting);
        for (const int signal : kInterruptSignals) sigdelset(&waiting, signal);
    }
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;
    ~InterruptWatch() {
        sigset_t watched;
        sigemptyset(&watched);
        for (std::size_t i = 0; i < std::size(kInterruptSignals); ++i) {
            sigaddset(&watched, kInterruptSignals[i]);
            sigaction(kInterruptSignals[i], &previous[i], nullptr);
        }
        sigprocmask(SIG_UNBLOCK, &watched, nullptr);
    }
    // The mask to wait with: the watched signals let through.
    [[nodiscard]] const sigset_t& WaitingMask() const { return waiting; }

private:
    struct sigaction previous[std::size(kInterruptSignals)];
    sigset_t waiting;
};

std::string SignalName(int signal) {
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal);
}

}  // namespace

// What the parent learned of the call, message by message.
struct ModuleChild::Ending {
    std::optional<CallOutcome> outcome;
    std::optional<std::uint32_t> refusedCall;
    bool malformed = false;
    bool timedOut = false;
    bool interrupted = false;
};

// ---- ChildSide -----------------------------------------------------------------------------------------

void ChildSide::Refuse(const std::string& why) const {
    Report({platform::E_ACCESSDENIED, why});
    _exit(kExitNotContained);
}

void ChildSide::Restrict(const std::string* library) {
    if (contained) return;
    WipeEnvironment();
    CloseOtherDescriptors(channel, relay);
    if (kSanitizerBuild) HoldStandardDescriptors();
    std::string why;
    if (!(library != nullptr ? DropCapabilities(why) : DropToUnprivilegedUser(why))) Refuse(why);
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_DUMPABLE, kSanitizerDumpable, 0, 0, 0) != 0 ||
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
        Refuse(host::SystemError("cannot restrict the module's process"));
    }
    // The parent may have ended before the death signal was asked for.
    if (getppid() != parentProcess) _exit(kExitNotContained);
    if (library != nullptr && !RestrictFilesToLibraryLoading(*library, why)) Refuse(why);
    childChannel = channel;
    FilterPlan plan{channel, relay, static_cast<int>(getpid()), library != nullptr};
    if (!TrapRefusedCalls() || !LoadSystemCallFilter(plan)) {
        Refuse(host::SystemError("cannot load the system call filter for the module's code"));
    }
    contained = true;
}

void ChildSide::Seal() {
    if (!LoadSystemCallFilter({channel, relay, static_cast<int>(getpid()), false})) {
        Refuse(host::SystemError("cannot load the system call filter for the module's code"));
    }
}

void ChildSide::AwaitStart() {
    MessageKind kind{};
    std::string payload;
    if (!ReceiveBlocking(channel, kind, payload) || kind != MessageKind::Start) _exit(kExitNotContained);
}

void ChildSide::Debug(std::string_view text) const {
    MessageWriter message;
    message.Bytes(text.data(), std::min(text.size(), kMaxLineBytes));
    static_cast<void>(Send(channel, MessageKind::DebugText, message.Payload()));
}

void ChildSide::Report(const CallOutcome& outcome) const {
    MessageWriter message;
    message.U32(static_cast<std::uint32_t>(outcome.result));
    message.Bytes(outcome.line.data(), std::min(outcome.line.size(), kMaxLineBytes));
    message.U8(outcome.reached);
    static_cast<void>(Send(channel, MessageKind::Outcome, message.Payload()));
}

void ChildSide::Exit() const {
    if (__lsan_do_recoverable_leak_check != nullptr && __lsan_do_recoverable_leak_check() != 0) _exit(kExitLeaks);
    _exit(0);
}

// ---- ModuleChild ---------------------------------------------------------------------------------------

std::unique_ptr<ModuleChild> ModuleChild::Fork(const std::function<void(ChildSide&)>& body, std::string& error) {
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
        error = host::SystemError("cannot make the channel to the module's process");
        return nullptr;
    }
    int relay[2] = {-1, -1};
    if (kSanitizerBuild && pipe2(relay, O_CLOEXEC) != 0) relay[0] = relay[1] = -1;
    std::fflush(nullptr);
    parentProcess = getpid();
    // The child and the tool take turns, one waiting while the other runs: on one processor each hands
    // over to the other without waking a second one. The tool's own processors come back after the call.
    cpu_set_t processors;
    const bool pinned = sched_getaffinity(0, sizeof processors, &processors) == 0 && PinToThisProcessor();
    const pid_t pid = fork();
    if (pid < 0) {
        if (pinned) sched_setaffinity(0, sizeof processors, &processors);
        error = host::SystemError("cannot start the module's process");
        for (const int fd : {sockets[0], sockets[1], relay[0], relay[1]}) {
            if (fd >= 0) close(fd);
        }
        return nullptr;
    }
    if (pid == 0) {
        close(sockets[0]);
        int childRelay = -1;
        if (relay[1] >= 0) {
            close(relay[0]);
            dup2(relay[1], STDERR_FILENO);
            close(relay[1]);
            childRelay = STDERR_FILENO;
        }
        ChildSide side(sockets[1], childRelay);
        try {
            body(side);
        } catch (...) {
            side.Report({platform::E_OUTOFMEMORY, "the module's process ran out of memory"});
        }
        side.Exit();
    }
    close(sockets[1]);
    if (relay[1] >= 0) close(relay[1]);
    auto child = std::unique_ptr<ModuleChild>(new ModuleChild(pid, sockets[0], relay[0]));
    if (pinned) child->processors = processors;
    return child;
}

ModuleChild::~ModuleChild() {
    if (!reaped) {
        kill(pid, SIGKILL);
        int status = 0;
        Reap(status);
    }
    close(channel);
    if (relay >= 0) close(relay);
}

void ModuleChild::Reap(int& status) {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    if (processors) sched_setaffinity(0, sizeof *processors, &*processors);
    processors.reset();
}

namespace {

// Handles one message from the child; false when it is malformed.
bool Handle(MessageKind kind, std::string_view payload, RegistryServer& server, int channel,
            const CallLimits& limits, ModuleChild::Ending& ending);

}  // namespace

CallOutcome ModuleChild::Run(const CallLimits& limits) {
    static_cast<void>(Send(channel, MessageKind::Start, {}));
    Ending ending;
    {
        RegistryServer server;
        const InterruptWatch watch;
        FrameBuffer frames;
        const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
        bool channelOpen = true;
        bool relayOpen = relay >= 0;
        std::string buffer(64 * 1024, '\0');
        while (channelOpen || relayOpen) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                ending.timedOut = true;
                break;
            }
            const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const timespec wait{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
            pollfd watched[2] = {{channelOpen ? channel : -1, POLLIN, 0}, {relayOpen ? relay : -1, POLLIN, 0}};
            const int ready = ppoll(watched, 2, &wait, &watch.WaitingMask());
            if (interrupted != 0) {
                ending.interrupted = true;
                break;
            }
            if (ready <= 0) continue;
            if (watched[1].revents != 0) {
                const ssize_t got = read(relay, buffer.data(), buffer.size());
                if (got <= 0) {
                    relayOpen = false;
                } else {
                    static_cast<void>(fwrite(buffer.data(), 1, static_cast<std::size_t>(got), stderr));
                    std::fflush(stderr);
                }
            }
            if (watched[0].revents == 0) continue;
            const ssize_t got = read(channel, buffer.data(), buffer.size());
            if (got <= 0) {
                channelOpen = false;
                continue;
            }
            frames.Append(buffer.data(), static_cast<std::size_t>(got));
            MessageKind kind{};
            std::string payload;
            FrameBuffer::Next next;
            while ((next = frames.Take(kind, payload)) == FrameBuffer::Next::Frame) {
                if (!Handle(kind, payload, server, channel, limits, ending)) {
                    next = FrameBuffer::Next::Malformed;
                    break;
                }
            }
            if (next == FrameBuffer::Next::Malformed) {
                ending.malformed = true;
                break;
            }
            // A refused call ends the child: whatever else of it still runs is ended with it.
            if (ending.refusedCall) break;
        }
        if (ending.timedOut || ending.interrupted || ending.malformed || ending.refusedCall) kill(pid, SIGKILL);
    }
    int status = 0;
    Reap(status);

    CallOutcome outcome = ending.outcome.value_or(CallOutcome{platform::E_UNEXPECTED, {}});
    auto Ended = [&](HRESULT result, std::string line) {
        if (!ending.outcome) outcome.result = result;
        outcome.line = std::move(line);
    };
    if (ending.interrupted) {
        Ended(platform::E_UNEXPECTED, "the module's code was interrupted and ended");
    } else if (ending.timedOut) {
        Ended(platform::E_UNEXPECTED,
              "the module's code ran past the bound of --timeout " + limits.timeoutText + " seconds and was ended");
    } else if (ending.malformed) {
        Ended(platform::E_UNEXPECTED, "the module's process sent a malformed message and was ended");
    } else if (ending.refusedCall) {
        Ended(platform::E_ACCESSDENIED, "the module's code made the system call " +
                                            SystemCallName(static_cast<int>(*ending.refusedCall)) +
                                            ", which is not allowed");
    } else if (WIFSIGNALED(status)) {
        Ended(platform::E_UNEXPECTED, "the module's process ended with " + SignalName(WTERMSIG(status)));
    } else if (!ending.outcome) {
        Ended(platform::E_UNEXPECTED, "the module's process exited with status " +
                                          std::to_string(WEXITSTATUS(status)) + " before its call returned");
    }
    return outcome;
}

namespace {

bool Handle(MessageKind kind, std::string_view payload, RegistryServer& server, int channel,
            const CallLimits& limits, ModuleChild::Ending& ending) {
    MessageReader reader(payload);
    switch (kind) {
        case MessageKind::RegistryCall: {
            std::string reply;
            if (!server.Serve(payload, reply)) return false;
            // A child gone meanwhile is noticed when its channel closes.
            static_cast<void>(Send(channel, MessageKind::RegistryReply, reply));
            return true;
        }
        case MessageKind::DebugText: {
            std::string text;
            if (!reader.Bytes(text, kMaxLineBytes) || !reader.Finished()) return false;
            if (text.ends_with('\n')) text.pop_back();
            if (limits.showDebugOutput) std::fprintf(stderr, "debug: %s\n", ShownText(text).c_str());
            return true;
        }
        case MessageKind::Outcome: {
            CallOutcome outcome;
            outcome.result = static_cast<HRESULT>(reader.U32());
            reader.Bytes(outcome.line, kMaxLineBytes);
            outcome.reached = reader.Flag();
            if (!reader.Finished() || ending.outcome) return false;
            outcome.line = ShownText(outcome.line);
            ending.outcome = std::move(outcome);
            return true;
        }
        case MessageKind::RefusedCall: {
            const std::uint32_t number = reader.U32();
            if (!reader.Finished()) return false;
            ending.refusedCall = number;
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

}  // namespace regscript::containment
