// An exclusive lock on the file a path names, held from before it is read until after it is replaced.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace regscript {

// Every process that writes a file through regscript takes this lock first, so that no two runs read,
// change and write the same file at once. The lock is an advisory flock on the file itself; when the
// file does not exist yet, on its folder. A run that replaces the file by rename keeps its lock on the
// old inode, so a waiting run checks, once it holds a lock, that the path still names what it locked,
// and starts again otherwise. Symbolic links are followed first: the lock, the reading and the
// replacement all concern the target, so runs that reach one file by different names exclude each other.
class FileLock {
public:
    FileLock() = default;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    ~FileLock() { Release(); }

    // Locks the file `path` names, waiting at most `wait` for another holder to let go. False with a
    // one-line `error` naming the file when the lock is not obtained in time, the path cannot be
    // followed or opened, or it names anything but a regular file (a FIFO, socket, device or folder is
    // refused at once, before it is opened for good: opening a FIFO could wait for a writer forever);
    // the object holds nothing then.
    [[nodiscard]] bool Acquire(const std::string& path, std::chrono::milliseconds wait, std::string& error);
    void Release();

    [[nodiscard]] bool Held() const { return lockedDescriptor >= 0; }
    // The path with every symbolic link resolved: the file that is read and replaced.
    [[nodiscard]] const std::string& Target() const { return target; }
    // Whether the file existed when the lock was taken; if so, Descriptor() is open on it for reading
    // and Status() is its status, else Descriptor() is -1.
    [[nodiscard]] bool FileExists() const { return fileDescriptor >= 0; }
    [[nodiscard]] int Descriptor() const { return fileDescriptor; }
    [[nodiscard]] const struct stat& Status() const { return status; }

private:
    int lockedDescriptor = -1;  // the file's descriptor, or the folder's while the file is missing
    int fileDescriptor = -1;
    std::string target;
    struct stat status {};
};

// One file a run locks, and the lock that is to hold it.
struct LockRequest {
    std::string path;
    FileLock* lock = nullptr;
};

// Locks the file of every request, sharing `wait` among them, in one order that depends on the files
// alone (the device and inode of each one's folder, then its name there), not on the order they are
// given in: runs that lock the same files take them in the same order, so that no two can each hold
// one and wait for the other's. A folder's device and inode, unlike the file's, stay the same when a
// run replaces the file. Every path is checked first, so that a FIFO, socket, device or folder is
// refused before any lock is taken. False with a one-line `error` naming the file, holding no lock.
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

// The folder of a path and its last component ("." and the path itself when there is no slash).
std::string FolderOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// Follows symbolic links from `path` (at most 40 of them, as the kernel does) to a path that is not a
// link, which may not exist. False with `error` for a loop, or a link that cannot be read.
[[nodiscard]] bool ResolveLinks(const std::string& path, std::string& resolved, std::string& error);

}  // namespace regscript
