// The lock on the file a path names, held from before it is read until after it is replaced.
#include "stores/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/host/error_line.h"
#include "platform/host/file_path.h"
#include "stores/descriptors.h"
#include "stores/text_files.h"

namespace regscript {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kToolName[] = "regscript";

using host::SystemError;

enum class LockOutcome { Locked, TimedOut, Failed };

// Polls for the lock until `deadline`: a blocking flock could not be given up in time.
LockOutcome LockUntil(int descriptor, LockKind kind, Clock::time_point deadline) {
    const int operation = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    auto pause = std::chrono::microseconds(500);
    while (true) {
        if (::flock(descriptor, operation) == 0) return LockOutcome::Locked;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return LockOutcome::Failed;
        const auto now = Clock::now();
        if (now >= deadline) return LockOutcome::TimedOut;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(50000));
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string NotRegular(const std::string& shownPath, mode_t mode) {
    return shownPath + ": " + KindOfFile(mode) + ", not a regular file";
}

// Opens `path` for reading without blocking in the open, then makes the descriptor blocking again.
int OpenNow(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0 && !MakeBlocking(descriptor)) {
        ::close(descriptor);
        return -1;
    }
    return descriptor;
}

// Where a file stands in the order files are locked in.
struct LockPlace {
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    std::string name;
    std::size_t request = 0;
    auto Key() const { return std::tie(folderDevice, folderInode, name); }
};

std::string WaitedFor(std::chrono::milliseconds wait) {
    const auto tenths = (wait.count() + 50) / 100;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// The process that holds a lock on the file of `status`, as /proc/locks tells it (0 when it does not:
// no /proc, or a lock the system shows no process for).
pid_t LockHolder(const struct stat& status) {
    std::ifstream locks("/proc/locks");
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(status.st_dev), minor(status.st_dev),
                  static_cast<unsigned long long>(status.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a line with "->" is a waiter, not a holder.
        std::istringstream fields(line);
        std::string number, type, advisory, access, pid, file;
        if (!(fields >> number >> type) || type == "->" || !(fields >> advisory >> access >> pid >> file)) continue;
        if (file == wanted && pid != "-1") return static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
    }
    return 0;
}

// The program a process runs, by the name of its file; empty when the system does not tell.
std::string ProgramOf(pid_t pid) {
    char target[4096];
    const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    target[length] = '\0';
    std::string program(host::LastComponentOf(target));
    constexpr std::string_view kDeleted = " (deleted)";
    if (program.size() > kDeleted.size() && program.ends_with(kDeleted)) program.resize(program.size() - kDeleted.size());
    return program;
}

// Who holds the lock on `status`'s file, for the line saying the run gave up waiting.
std::string HolderOf(const struct stat& status) {
    const pid_t holder = LockHolder(status);
    if (holder <= 0) return "another process (the system does not say which) holds its lock";
    const std::string program = ProgramOf(holder);
    if (program == kToolName) return "another run of regscript (process " + std::to_string(holder) + ") holds its lock";
    return "process " + std::to_string(holder) + (program.empty() ? std::string() : " (" + ShownText(program) + ")") +
           ", which is not a run of regscript, holds a lock on it";
}

}  // namespace

const char* KindOfFile(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "a file of an unknown type";
}

bool CheckRegularOrMissing(const std::string& path, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return true;
    error = NotRegular(ShownText(path), status.st_mode);
    return false;
}

bool OpenRegularFile(const std::string& path, int& descriptor, bool& missing, std::string& error) {
    descriptor = -1;
    missing = false;
    if (!CheckRegularOrMissing(path, error)) return false;
    // Opened without blocking all the same: the path may have come to name a FIFO since it was looked at.
    descriptor = OpenNow(path);
    missing = descriptor < 0 && errno == ENOENT;
    if (descriptor < 0) {
        if (!missing) error = SystemError(ShownText(path));
        return missing;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = S_ISREG(status.st_mode) ? SystemError(ShownText(path)) : NotRegular(ShownText(path), status.st_mode);
        CloseIfOpen(descriptor);
        return false;
    }
    return true;
}

bool AcquireInOrder(const std::vector<LockRequest>& requests, std::chrono::milliseconds wait, std::string& error) {
    std::vector<LockPlace> places;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        FileLock& lock = *requests[i].lock;
        if (!lock.Prepare(requests[i].path, error)) {
            for (std::size_t j = 0; j < i; ++j) requests[j].lock->Release();
            return false;
        }
        const struct stat& folder = lock.Path().FolderStatus();
        places.push_back({folder.st_dev, folder.st_ino, lock.Path().Name(), i});
    }
    const auto releaseAll = [&] {
        for (const LockRequest& request : requests) request.lock->Release();
    };
    std::sort(places.begin(), places.end(), [](const LockPlace& a, const LockPlace& b) { return a.Key() < b.Key(); });
    for (std::size_t i = 1; i < places.size(); ++i) {
        if (places[i].Key() == places[i - 1].Key()) {
            error = ShownText(requests[places[i].request].path) + ": the run names this file twice";
            releaseAll();
            return false;
        }
    }
    const auto deadline = Clock::now() + wait;
    for (const LockPlace& place : places) {
        const LockRequest& request = requests[place.request];
        if (!request.lock->Lock(request.kind, request.createMissing, deadline, error)) {
            releaseAll();
            return false;
        }
    }
    return true;
}

FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        path = std::move(other.path);
        descriptor = std::exchange(other.descriptor, -1);
        created = std::exchange(other.created, false);
        status = other.status;
    }
    return *this;
}

void FileLock::Release() {
    // Still the empty file this lock made (no run replaces it without this lock): the run wrote nothing.
    struct stat now {};
    if (created && descriptor >= 0 && path.StatusOfFile(now) && SameFile(now, status) && now.st_size == 0) {
        ::unlinkat(path.Folder(), path.Name().c_str(), 0);
    }
    created = false;
    CloseIfOpen(descriptor);  // which releases the flock
    status = {};
    path.Close();
}

bool FileLock::Prepare(const std::string& named, std::string& error) {
    Release();
    if (!path.Open(named, error)) return false;
    struct stat existing {};
    if (path.StatusOfFile(existing) && !S_ISREG(existing.st_mode)) {
        error = NotRegular(path.Shown(), existing.st_mode);
        path.Close();
        return false;
    }
    return true;
}

bool FileLock::Lock(LockKind kind, bool createMissing, Clock::time_point deadline, std::string& error) {
    const auto fail = [&](const std::string& message) {
        error = message;
        Release();
        return false;
    };
    const auto started = Clock::now();
    while (true) {
        created = false;
        descriptor = path.OpenFile(O_RDONLY | O_NONBLOCK);
        if (descriptor < 0 && errno == ENOENT) {
            if (!createMissing || kind != LockKind::Exclusive) return true;
            // Created with what the umask (or the folder's default ACL) gives a new file.
            descriptor = path.OpenFile(O_RDONLY | O_NONBLOCK | O_CREAT | O_EXCL, 0666);
            if (descriptor < 0 && errno == EEXIST) continue;
            created = descriptor >= 0;
        }
        if (descriptor < 0) return fail(SystemError(path.Shown()));
        if (::fstat(descriptor, &status) != 0 || !MakeBlocking(descriptor)) return fail(SystemError(path.Shown()));
        if (!S_ISREG(status.st_mode)) return fail(NotRegular(path.Shown(), status.st_mode));
        const LockOutcome outcome = LockUntil(descriptor, kind, deadline);
        if (outcome == LockOutcome::TimedOut) {
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
            const std::string holder = HolderOf(status);
            created = false;  // not this run's to remove: it holds no lock on it
            return fail(path.Shown() + ": " + holder + "; gave up after " + WaitedFor(waited));
        }
        if (outcome == LockOutcome::Failed) return fail(SystemError("cannot lock " + path.Shown()));
        // Whoever held the lock may have replaced or removed the file meanwhile.
        struct stat now {};
        if (path.StatusOfFile(now) && SameFile(now, status)) return true;
        created = false;
        CloseIfOpen(descriptor);
    }
}

bool FileLock::Acquire(const std::string& named, LockKind kind, bool createMissing, std::chrono::milliseconds wait,
                       std::string& error) {
    const auto deadline = Clock::now() + wait;
    return Prepare(named, error) && Lock(kind, createMissing, deadline, error);
}

}  // namespace regscript
