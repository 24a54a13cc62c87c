// The new file a store writes beside the file it replaces, and the temporary files of killed runs.
#include "stores/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace regscript {
namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Temporary files of the file `base`: ".BASE.regscript-" and six characters.
constexpr std::string_view kTemporaryMark = ".regscript-";
constexpr std::size_t kTemporarySuffix = 6;

std::string TemporaryPrefix(const std::string& base) { return "." + base + std::string(kTemporaryMark); }

bool IsTemporaryOf(std::string_view name, const std::string& prefix) {
    return name.size() == prefix.size() + kTemporarySuffix && name.substr(0, prefix.size()) == prefix;
}

std::string RandomSuffix() {
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static std::mt19937 generator(std::random_device{}());
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
    std::string suffix;
    for (std::size_t i = 0; i < kTemporarySuffix; ++i) suffix += kLetters[pick(generator)];
    return suffix;
}

}  // namespace

void RemoveDeadTemporaries(const FileLock& lock) {
    const int folderDescriptor = ::open(FolderOf(lock.Target()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor < 0) return;
    const int listing = ::dup(folderDescriptor);
    DIR* folder = listing < 0 ? nullptr : ::fdopendir(listing);
    if (folder == nullptr) {
        if (listing >= 0) ::close(listing);
        ::close(folderDescriptor);
        return;
    }
    const std::string prefix = TemporaryPrefix(BaseNameOf(lock.Target()));
    std::vector<std::string> dead;
    while (const dirent* entry = ::readdir(folder)) {
        if (IsTemporaryOf(entry->d_name, prefix)) dead.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    for (const std::string& name : dead) ::unlinkat(folderDescriptor, name.c_str(), 0);
    ::close(folderDescriptor);
}

mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool NewFile::Create(const FileLock& lock, mode_t mode, bool named, std::string& error) {
    Discard();
    folderName = FolderOf(lock.Target());
    targetBase = BaseNameOf(lock.Target());
    folderDescriptor = ::open(folderName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor < 0) {
        error = SystemError("cannot open the folder " + folderName);
        return false;
    }
    if (!named) {
        descriptor = ::openat(folderDescriptor, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (descriptor < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = SystemError("cannot create a file in " + folderName);
            return false;
        }
    }
    if (descriptor < 0 && !CreateNamed(error)) return false;
    if (::fchmod(descriptor, mode) != 0) {
        error = SystemError("cannot set the permissions of a new file in " + folderName);
        return false;
    }
    return true;
}

bool NewFile::CreateNamed(std::string& error) {
    std::string pattern = folderName + "/" + TemporaryPrefix(targetBase) + "XXXXXX";
    descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (descriptor < 0) {
        error = SystemError("cannot create a temporary file in " + folderName);
        return false;
    }
    name = BaseNameOf(pattern);
    path = pattern;
    return true;
}

bool NewFile::Write(const std::string& contents, std::string& error) {
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(descriptor, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = SystemError("cannot write a new file in " + folderName);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return Flush(error);
}

bool NewFile::Flush(std::string& error) {
    if (::fsync(descriptor) != 0) {
        error = SystemError("cannot flush a new file in " + folderName + " to disk");
        return false;
    }
    return true;
}

bool NewFile::Finish(mode_t mode, std::string& error) {
    if (::fchmod(descriptor, mode) != 0) {
        error = SystemError("cannot set the permissions of a new file in " + folderName);
        return false;
    }
    return Flush(error);
}

bool NewFile::LinkUnnamed(std::string& error) {
    const std::string source = "/proc/self/fd/" + std::to_string(descriptor);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TemporaryPrefix(targetBase) + RandomSuffix();
        if (::linkat(AT_FDCWD, source.c_str(), folderDescriptor, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            name = std::move(candidate);
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = SystemError("cannot give the new file a name in " + folderName);
    return false;
}

bool NewFile::Publish(bool& replaced, std::string& error) {
    replaced = false;
    if (name.empty() && !LinkUnnamed(error)) return false;
    if (::renameat(folderDescriptor, name.c_str(), folderDescriptor, targetBase.c_str()) != 0) {
        error = SystemError("cannot replace " + folderName + "/" + targetBase);
        return false;
    }
    replaced = true;
    name.clear();
    path.clear();
    if (::fsync(folderDescriptor) != 0) {
        error = SystemError("cannot flush the folder " + folderName + " to disk");
        return false;
    }
    return true;
}

void NewFile::Discard() {
    if (descriptor >= 0) ::close(descriptor);
    if (!name.empty()) ::unlinkat(folderDescriptor, name.c_str(), 0);
    if (folderDescriptor >= 0) ::close(folderDescriptor);
    descriptor = folderDescriptor = -1;
    name.clear();
    path.clear();
}

}  // namespace regscript
