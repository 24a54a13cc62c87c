// The new file a store writes beside the file it replaces, and the temporary files of killed runs.
#pragma once

#include <sys/types.h>

#include <string>

#include "stores/file_lock.h"

namespace regscript {

// Removes the temporary files that killed runs left beside the locked file. Only runs that hold the
// lock make them, so the lock's holder finds none of a live run.
void RemoveDeadTemporaries(const FileLock& lock);

// A file's permissions when it is first made: what the umask leaves of read and write for all.
[[nodiscard]] mode_t NewFileMode();

// The replacement of a locked file, written in the same folder. Where the file system allows it and no
// path is needed the file has no name until it is complete, so a run killed while writing leaves
// nothing; it gets a temporary name (one RemoveDeadTemporaries removes) for as long as the rename
// takes. Until it is published, the object removes the file when it goes.
class NewFile {
public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() { Discard(); }

    // Creates the file beside the one `lock` holds, with the permission bits `mode`; `named` gives it
    // its temporary name at once, for writers that take a path (Path()). False with `error`.
    [[nodiscard]] bool Create(const FileLock& lock, mode_t mode, bool named, std::string& error);
    [[nodiscard]] bool Created() const { return descriptor >= 0; }
    [[nodiscard]] const std::string& Path() const { return path; }

    // Writes `contents` and flushes them to disk.
    [[nodiscard]] bool Write(const std::string& contents, std::string& error);
    // Flushes what was written to disk.
    [[nodiscard]] bool Flush(std::string& error);
    // Gives the file the permission bits `mode` and flushes it: for a file written through Path(),
    // which the writer could not open for writing if it had them from the start.
    [[nodiscard]] bool Finish(mode_t mode, std::string& error);
    // Renames the file over the locked one and flushes the folder; false with `error` naming the step
    // that failed (`replaced` tells whether the rename was made).
    [[nodiscard]] bool Publish(bool& replaced, std::string& error);
    // Removes the file, unless it was published.
    void Discard();

private:
    [[nodiscard]] bool CreateNamed(std::string& error);
    [[nodiscard]] bool LinkUnnamed(std::string& error);

    int descriptor = -1;
    int folderDescriptor = -1;
    std::string folderName;
    std::string targetBase;
    std::string name;  // the temporary name while there is one
    std::string path;  // the folder and `name`
};

}  // namespace regscript
