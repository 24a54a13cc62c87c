// The registry-editor text file a run reads at its start and replaces at its end.
#include "stores/registry_file.h"

#include <sys/stat.h>

#include "stores/text_files.h"

namespace regscript {

bool RegistryFile::Read(const std::string& path, bool locked, std::string& bytes, std::string& error) {
    if (!locked) {
        bool missing = false;
        return ReadWholeFile(path, bytes, missing, error);
    }
    RemoveDeadTemporaries(lock);
    return !lock.FileExists() || ReadDescriptor(lock.Descriptor(), path, bytes, error);
}

bool RegistryFile::Stage(const std::string& contents, std::string& error) {
    const std::string& path = lock.Target();
    struct stat existing {};
    const bool exists = lock.FileExists() && ::fstat(lock.Descriptor(), &existing) == 0;
    if (exists && existing.st_nlink > 1) {
        error = path + " has " + std::to_string(existing.st_nlink) +
                " hard links; replacing it would split it from its other names; " + path + " is left as it was";
        return false;
    }
    const mode_t mode = exists ? (existing.st_mode & 07777) : NewFileMode();
    if (!staged.Create(lock, mode, false, error) || !staged.Write(contents, error)) {
        staged.Discard();
        error += "; " + path + " is left as it was";
        return false;
    }
    return true;
}

bool RegistryFile::Publish(std::string& error) {
    bool replaced = false;
    if (staged.Publish(replaced, error)) return true;
    error = replaced ? lock.Target() + " was replaced, but " + error : error + "; " + lock.Target() + " is left as it was";
    staged.Discard();
    return false;
}

}  // namespace regscript
