// The registry-editor text file a run reads at its start and replaces at its end.
#include "stores/registry_file.h"

#include <sys/stat.h>

#include "stores/text_files.h"

namespace regscript {

LockRequest RegistryFile::Request(const std::string& path, bool dryRun) {
    // The request carries a pointer to this object's own lock, so the object must stay where it is
    // until the lock has been taken.
    return {path, &lock, dryRun ? LockKind::Shared : LockKind::Exclusive, !dryRun};
}

bool RegistryFile::Read(bool dryRun, std::string& bytes, std::string& error) {
    bytes.clear();
    if (!dryRun) RemoveDeadTemporaries(lock);
    // A missing file short-circuits to true without touching the descriptor, so the clear above is
    // what makes it read as empty.
    return !lock.FileExists() || ReadDescriptor(lock.Descriptor(), lock.Path().Shown(), bytes, error);
}

bool RegistryFile::Stage(const std::string& contents, std::string& error) {
    const std::string path = ShownText(lock.Target());
    const struct stat& existing = lock.Status();
    // The link count is consulted only when the file exists; a count of 2 already refuses, before
    // anything is staged.
    if (lock.FileExists() && existing.st_nlink > 1) {
        error = path + " has " + std::to_string(existing.st_nlink) +
                " hard links; replacing it would split it from its other names; " + path + " is left as it was";
        return false;
    }
    // Private until it is whole and has the file's owner and permissions.
    if (!staged.Create(lock, S_IRUSR | S_IWUSR, false, error) || !staged.Write(contents, error) ||
        !staged.Finish(lock, error)) {
        staged.Discard();
        error += "; " + path + " is left as it was";
        return false;
    }
    return true;
}

bool RegistryFile::Publish(std::string& error) {
    bool replaced = false;
    if (staged.Publish(replaced, error)) return true;
    const std::string path = ShownText(lock.Target());
    // Publishing can fail after the rename, so `replaced` picks the wording: the message must not
    // claim the old contents remain once they are gone.
    error = replaced ? path + " was replaced, but " + error : error + "; " + path + " is left as it was";
    staged.Discard();
    return false;
}

}  // namespace regscript
