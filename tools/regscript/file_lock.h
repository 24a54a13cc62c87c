// An exclusive lock on the file a path names, held from before it is read until after it is replaced.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>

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
    // one-line `error` naming the file when the lock is not obtained in time or the path cannot be
    // followed or opened; the object holds nothing then.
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

// The folder of a path and its last component ("." and the path itself when there is no slash).
std::string FolderOf(const std::string& path);
std::string BaseNameOf(const std::string& path);

// Follows symbolic links from `path` (at most 40 of them, as the kernel does) to a path that is not a
// link, which may not exist. False with `error` for a loop, or a link that cannot be read.
[[nodiscard]] bool ResolveLinks(const std::string& path, std::string& resolved, std::string& error);

}  // namespace regscript
