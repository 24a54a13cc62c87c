// The new file a store writes beside the file it replaces, and the temporary files of killed runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "stores/file_lock.h"

namespace regscript {

// Removes the temporary files that killed runs left beside the locked file. Only runs that hold the
// lock make them, so the lock's holder finds none of a live run. A temporary's name has the same length
// whatever the file's name (".regscript-", a hash of the file's name, "-" and six characters), so a
// file whose name is near the system's limit can be replaced all the same.
void RemoveDeadTemporaries(const FileLock& lock);
// The start of every temporary name of the file `base`; six characters complete it.
[[nodiscard]] std::string TemporaryPrefix(const std::string& base);

// A file's permissions when it is first made: what the umask leaves of read and write for all.
[[nodiscard]] mode_t NewFileMode();

// The replacement of a locked file, written in the same folder through the lock's folder descriptor.
// Where the file system allows it, no path is needed and /proc is there (the link of an unnamed file
// goes through /proc/self/fd), the file has no name until it is complete, so a run killed while writing
// leaves nothing; it gets a temporary name (one RemoveDeadTemporaries removes) for as long as the
// rename takes. Until it is published, the object removes the file when it goes. The lock must outlive
// the object.
class NewFile {
public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { Discard(); }

    // Creates the file beside the one `lock` holds, with the permission bits `mode`; `named` gives it
    // its temporary name at once, for writers that take a path (Path(), which reaches it through the
    // folder's descriptor where /proc is there). False with `error`.
    [[nodiscard]] bool Create(const FileLock& lock, mode_t mode, bool named, std::string& error);
    [[nodiscard]] bool Created() const { return descriptor >= 0; }
    [[nodiscard]] const std::string& Path() const { return path; }

    // Writes `contents` (Finish flushes them to disk).
    [[nodiscard]] bool Write(const std::string& contents, std::string& error);
    // Flushes what was written to disk.
    [[nodiscard]] bool Flush(std::string& error);
    // Gives the file what the locked file has, so that replacing it changes nothing but its contents:
    // its owner, group, permission bits (but setuid and setgid, which are cleared), ACL and other
    // extended attributes; then flushes it. False with `error` naming what cannot be kept (another
    // user's file replaced by a run that is not root, an attribute the file system refuses).
    [[nodiscard]] bool Finish(const FileLock& lock, std::string& error);
    // Renames the file over the locked one and flushes the folder; false with `error` naming the step
    // that failed (`replaced` tells whether the rename was made).
    [[nodiscard]] bool Publish(bool& replaced, std::string& error);
    // Removes the file, unless it was published.
    void Discard();

private:
    [[nodiscard]] bool CreateNamed(mode_t mode, std::string& error);
    [[nodiscard]] bool LinkUnnamed(std::string& error);

    int descriptor = -1;
    int folderDescriptor = -1;  // the lock's, borrowed
    std::string folderName;     // for messages, shown
    std::string targetBase;
    std::string descriptorFolder;  // the folder as Path() reaches it
    std::string name;  // the temporary name while there is one
    std::string path;  // the folder and `name`
};

}  // namespace regscript
