// The registry-editor text file a run reads at its start and replaces at its end.
#pragma once

#include <string>

#include "stores/file_lock.h"
#include "stores/new_file.h"

namespace regscript {

// The store of a registry file, in the shape every store has: read once it is locked, then Stage
// writes the new contents beside it, complete on disk, Publish renames them over it, and Discard (or
// the end of the object) removes what Stage wrote. A dry run reads the file under a shared lock.
class RegistryFile {
public:
    // The lock a run takes, with every other file's, before the file is read: exclusive for a run that
    // may write the file (creating a missing one, which is removed again unless the run replaces it),
    // shared for a dry run.
    [[nodiscard]] LockRequest Request(const std::string& path, bool dryRun);

    // Reads the locked file (a missing or newly created one reads as empty). A run that may write it
    // first removes the temporary files that killed runs left beside it. False with a one-line `error`.
    [[nodiscard]] bool Read(bool dryRun, std::string& bytes, std::string& error);

    // Writes `contents` to a new file beside the file, flushed, with everything the file has but its
    // contents (NewFile::Finish); a file with more than one hard link is refused (a rename would split
    // it from its other names).
    [[nodiscard]] bool Stage(const std::string& contents, std::string& error);
    // Renames the staged file over the file and flushes the folder.
    [[nodiscard]] bool Publish(std::string& error);
    void Discard() { staged.Discard(); }

private:
    FileLock lock;
    NewFile staged;
};

}  // namespace regscript
