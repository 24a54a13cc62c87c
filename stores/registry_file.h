// The registry-editor text file a run reads at its start and replaces at its end.
#pragma once

#include <string>

#include "stores/file_lock.h"
#include "stores/new_file.h"

namespace regscript {

// The store of a registry file, in the shape every store has: read once it is locked, then Stage
// writes the new contents beside it, complete on disk, Publish renames them over it, and Discard (or
// the end of the object) removes what Stage wrote. A dry run reads the file without its lock.
class RegistryFile {
public:
    // The lock a run takes, with every other file's, before the file is read.
    [[nodiscard]] FileLock& Lock() { return lock; }

    // Reads `path` (a missing file reads as empty). Once locked, the temporary files that killed runs
    // left beside it are removed first. False with a one-line `error`.
    [[nodiscard]] bool Read(const std::string& path, bool locked, std::string& bytes, std::string& error);

    // Writes `contents` to a new file beside the file, flushed, with the file's permission bits; a file
    // with more than one hard link is refused (a rename would split it from its other names).
    [[nodiscard]] bool Stage(const std::string& contents, std::string& error);
    // Renames the staged file over the file and flushes the folder.
    [[nodiscard]] bool Publish(std::string& error);
    void Discard() { staged.Discard(); }

private:
    FileLock lock;
    NewFile staged;
};

}  // namespace regscript
