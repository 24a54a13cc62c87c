// An exclusive lock on the file a path names, held from before it is read until after it is replaced.
#include "stores/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace regscript {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxLinks = 40;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

void CloseIfOpen(int& descriptor) {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

enum class LockOutcome { Locked, TimedOut, Failed };

// Polls for the lock until `deadline`: a blocking flock could not be given up in time.
LockOutcome LockUntil(int descriptor, Clock::time_point deadline) {
    auto pause = std::chrono::microseconds(500);
    while (true) {
        if (::flock(descriptor, LOCK_EX | LOCK_NB) == 0) return LockOutcome::Locked;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return LockOutcome::Failed;
        const auto now = Clock::now();
        if (now >= deadline) return LockOutcome::TimedOut;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(50000));
    }
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string NotRegular(const std::string& path, mode_t mode) {
    return path + ": " + KindOfFile(mode) + ", not a regular file";
}

// Opens `path` for reading without blocking in the open, then makes the descriptor blocking again.
int OpenNow(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags == -1 || ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) == -1) {
            ::close(descriptor);
            return -1;
        }
    }
    return descriptor;
}

// Opens `path` as OpenNow does and checks that it is a regular file, whose status it gives. A missing
// file is no failure: `missing` says so and `descriptor` stays -1.
bool OpenNowIfRegular(const std::string& path, int& descriptor, bool& missing, struct stat& status,
                      std::string& error) {
    descriptor = OpenNow(path);
    missing = descriptor < 0 && errno == ENOENT;
    if (descriptor < 0) {
        if (!missing) error = SystemError(path);
        return missing;
    }
    status = {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        error = S_ISREG(status.st_mode) ? SystemError(path) : NotRegular(path, status.st_mode);
        ::close(descriptor);
        descriptor = -1;
        return false;
    }
    return true;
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

}  // namespace

const char* KindOfFile(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a folder";
    return "a file of an unknown type";
}

bool CheckRegularOrMissing(const std::string& path, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return true;
    error = NotRegular(path, status.st_mode);
    return false;
}

bool OpenRegularFile(const std::string& path, int& descriptor, bool& missing, std::string& error) {
    descriptor = -1;
    missing = false;
    if (!CheckRegularOrMissing(path, error)) return false;
    // Opened without blocking all the same: the path may have come to name a FIFO since it was looked at.
    struct stat status {};
    return OpenNowIfRegular(path, descriptor, missing, status, error);
}

bool AcquireInOrder(const std::vector<LockRequest>& requests, std::chrono::milliseconds wait, std::string& error) {
    std::vector<LockPlace> places;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        std::string target;
        if (!ResolveLinks(requests[i].path, target, error) || !CheckRegularOrMissing(target, error)) return false;
        struct stat folder {};
        if (::stat(FolderOf(target).c_str(), &folder) != 0) {
            error = SystemError(FolderOf(target));
            return false;
        }
        places.push_back({folder.st_dev, folder.st_ino, BaseNameOf(target), i});
    }
    std::sort(places.begin(), places.end(), [](const LockPlace& a, const LockPlace& b) { return a.Key() < b.Key(); });
    for (std::size_t i = 1; i < places.size(); ++i) {
        if (places[i].Key() == places[i - 1].Key()) {
            error = requests[places[i].request].path + ": the run names this file twice";
            return false;
        }
    }
    const auto deadline = Clock::now() + wait;
    for (std::size_t i = 0; i < places.size(); ++i) {
        const LockRequest& request = requests[places[i].request];
        const auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
        if (!request.lock->Acquire(request.path, std::chrono::duration_cast<std::chrono::milliseconds>(left), error)) {
            for (std::size_t j = 0; j < i; ++j) requests[places[j].request].lock->Release();
            return false;
        }
    }
    return true;
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ResolveLinks(const std::string& path, std::string& resolved, std::string& error) {
    resolved = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat status {};
        if (::lstat(resolved.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
        std::vector<char> buffer(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
        const ssize_t length = ::readlink(resolved.c_str(), buffer.data(), buffer.size());
        if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
            error = length < 0 ? SystemError(resolved) : resolved + ": symbolic link changed while being read";
            return false;
        }
        const std::string link(buffer.data(), static_cast<std::size_t>(length));
        resolved = !link.empty() && link.front() == '/' ? link : FolderOf(resolved) + "/" + link;
    }
    error = path + ": too many levels of symbolic links";
    return false;
}

FileLock::FileLock(FileLock&& other) noexcept { *this = std::move(other); }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        Release();
        lockedDescriptor = std::exchange(other.lockedDescriptor, -1);
        fileDescriptor = std::exchange(other.fileDescriptor, -1);
        target = std::move(other.target);
        status = other.status;
    }
    return *this;
}

void FileLock::Release() {
    // Closing the descriptor releases the flock; the file's and the folder's are never both open.
    if (fileDescriptor >= 0 && fileDescriptor == lockedDescriptor) lockedDescriptor = -1;
    CloseIfOpen(fileDescriptor);
    CloseIfOpen(lockedDescriptor);
}

bool FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait, std::string& error) {
    Release();
    if (!ResolveLinks(path, target, error) || !CheckRegularOrMissing(target, error)) return false;
    const auto deadline = Clock::now() + wait;
    while (true) {
        int descriptor = -1;
        bool missing = false;
        if (!OpenNowIfRegular(target, descriptor, missing, status, error)) return false;
        if (missing) {
            descriptor = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (descriptor < 0) {
                error = SystemError(FolderOf(target));
                return false;
            }
        }
        const LockOutcome outcome = LockUntil(descriptor, deadline);
        if (outcome != LockOutcome::Locked) {
            error = outcome == LockOutcome::TimedOut
                        ? target + ": another run holds its lock; gave up after " + WaitedFor(wait)
                        : SystemError("cannot lock " + target);
            ::close(descriptor);
            return false;
        }
        // Whoever held the lock may have replaced or created the file meanwhile.
        struct stat now {};
        const bool stillMissing = ::stat(target.c_str(), &now) != 0 && errno == ENOENT;
        if (missing ? stillMissing : (!stillMissing && SameFile(now, status))) {
            lockedDescriptor = descriptor;
            fileDescriptor = missing ? -1 : descriptor;
            if (missing) status = {};
            return true;
        }
        ::close(descriptor);
    }
}

}  // namespace regscript
