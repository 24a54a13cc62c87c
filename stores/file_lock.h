// The lock on the file a path names, held from before it is read until after it is replaced.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "stores/opened_path.h"

namespace regscript {

// A run that writes a file holds an exclusive lock on it, a run that only reads it (a dry run) a
// shared one, so that a reader waits for a writer and no two writers read, change and write one file
// at once. The lock is an advisory flock on the file itself, reached through its OpenedPath, so it
// names that file and no other: runs on other files in the same folder never wait for it, and only a
// process that can open the file can hold it. A writer whose file does not exist yet creates it empty
// (exclusively, so two such runs cannot both create it) and locks that: a second run then waits on
// the same file, and the empty file is removed again when the run ends without replacing it. A run
// that replaces the file by rename keeps its lock on the old inode, so a waiting run checks, once it
// holds a lock, that the name still names what it locked, and starts again otherwise.
enum class LockKind { Shared, Exclusive };

class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock() { Release(); }

    // Walks `path` (OpenedPath's rules) and refuses, before any lock is taken and without opening it,
    // a file that is anything but a regular file (opening a FIFO could wait for a writer forever). False
    // with a one-line `error` naming the path.
    [[nodiscard]] bool Prepare(const std::string& path, std::string& error);
    // Locks the prepared file as `kind` says, waiting until `deadline` for other holders to let go.
    // A missing file is created first when `createMissing` (an exclusive lock only); otherwise nothing
    // is locked and FileExists() is false. False with a one-line `error` naming the file, and the
    // process holding the lock when the system tells it; the object holds nothing then.
    [[nodiscard]] bool Lock(LockKind kind, bool createMissing, std::chrono::steady_clock::time_point deadline,
                            std::string& error);
    // Prepare and Lock in one, waiting at most `wait`.
    [[nodiscard]] bool Acquire(const std::string& path, LockKind kind, bool createMissing,
                               std::chrono::milliseconds wait, std::string& error);
    // Lets the lock go; an empty file this lock created and the run did not replace is removed first.
    void Release();

    [[nodiscard]] bool Held() const { return descriptor >= 0; }
    [[nodiscard]] const OpenedPath& Path() const { return path; }
    // The path the walk reached (links replaced): for messages, through ShownText.
    [[nodiscard]] const std::string& Target() const { return path.Reached(); }
    // Whether the file exists under the lock (it may be the empty one this lock created); if so,
    // Descriptor() is open on it for reading and Status() is its status, else Descriptor() is -1.
    [[nodiscard]] bool FileExists() const { return descriptor >= 0; }
    [[nodiscard]] bool CreatedFile() const { return created; }
    [[nodiscard]] int Descriptor() const { return descriptor; }
    [[nodiscard]] const struct stat& Status() const { return status; }

private:
    OpenedPath path;
    int descriptor = -1;
    bool created = false;
    struct stat status {};
};

// One file a run locks, how, and the lock that is to hold it.
struct LockRequest {
    std::string path;
    FileLock* lock = nullptr;
    LockKind kind = LockKind::Exclusive;
    bool createMissing = false;
};

// Locks the file of every request, sharing `wait` among them, in one order that depends on the files
// alone (the device and inode of each one's folder, then its name there), not on the order they are
// given in: runs that lock the same files take them in the same order, so that no two can each hold
// one and wait for the other's. A folder's device and inode, unlike the file's, stay the same when a
// run replaces the file. Every path is walked and checked first, so that a FIFO, socket, device or
// folder is refused before any lock is taken. False with a one-line `error` naming the file, holding
// no lock.
[[nodiscard]] bool AcquireInOrder(const std::vector<LockRequest>& requests, std::chrono::milliseconds wait,
                                  std::string& error);

// Refuses, with a one-line `error` naming it and without opening it, a path that names (symbolic
// links followed) anything but a regular file; a path that names nothing passes.
[[nodiscard]] bool CheckRegularOrMissing(const std::string& path, std::string& error);

// Opens `path` for reading without waiting in the open (a FIFO that no process writes to would hold
// it up for good) and refuses anything but a regular file at once, with a one-line `error` naming it.
// The descriptor given reads blocking as usual. `missing`, with true returned and no descriptor, when
// there is no such file.
[[nodiscard]] bool OpenRegularFile(const std::string& path, int& descriptor, bool& missing, std::string& error);

// What a file of `mode` is, for messages: "a FIFO", "a socket", "a character device", ...
[[nodiscard]] const char* KindOfFile(mode_t mode);


}  // namespace regscript
