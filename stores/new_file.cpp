// The new file a store writes beside the file it replaces, and the temporary files of killed runs.
#include "stores/new_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "platform/host/error_line.h"
#include "platform/host/file_path.h"
#include "stores/text_files.h"

namespace regscript {
namespace {

using host::SystemError;

// Temporary files of the file BASE: ".regscript-", 16 hexadecimal digits of a hash of BASE, "-" and six
// characters.
constexpr std::string_view kTemporaryMark = ".regscript-";
constexpr std::size_t kTemporarySuffix = 6;

}  // namespace

std::string TemporaryPrefix(const std::string& base) {
    std::uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a
    for (const char c : base) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(kTemporaryMark) + digits + "-";
}

namespace {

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

// The names of the extended attributes of `descriptor` (the ACL among them, as system.posix_acl_access).
bool AttributeNames(int descriptor, std::vector<std::string>& names) {
    names.clear();
    ssize_t size = ::flistxattr(descriptor, nullptr, 0);
    if (size < 0) return errno == ENOTSUP;
    std::vector<char> list(static_cast<std::size_t>(size) + 1);
    size = ::flistxattr(descriptor, list.data(), list.size());
    if (size < 0) return false;
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        names.emplace_back(list.data() + at);
        at += names.back().size() + 1;
    }
    return true;
}

bool AttributeValue(int descriptor, const std::string& name, std::string& value) {
    const ssize_t size = ::fgetxattr(descriptor, name.c_str(), nullptr, 0);
    if (size < 0) return false;
    value.assign(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(descriptor, name.c_str(), value.data(), value.size());
    if (got < 0) return false;
    value.resize(static_cast<std::size_t>(got));
    return true;
}

}  // namespace

void RemoveDeadTemporaries(const FileLock& lock) {
    const int listing = ::openat(lock.Path().Folder(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* folder = listing < 0 ? nullptr : ::fdopendir(listing);
    if (folder == nullptr) {
        if (listing >= 0) ::close(listing);
        return;
    }
    const std::string prefix = TemporaryPrefix(lock.Path().Name());
    std::vector<std::string> dead;
    while (const dirent* entry = ::readdir(folder)) {
        if (IsTemporaryOf(entry->d_name, prefix)) dead.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    for (const std::string& name : dead) ::unlinkat(lock.Path().Folder(), name.c_str(), 0);
}

mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool NewFile::Create(const FileLock& lock, mode_t mode, bool named, std::string& error) {
    Discard();
    const OpenedPath& path = lock.Path();
    folderName = ShownText(host::FolderOf(path.Reached()));
    targetBase = path.Name();
    folderDescriptor = path.Folder();
    descriptorFolder = HaveProcFs() ? "/proc/self/fd/" + std::to_string(folderDescriptor) : std::string(host::FolderOf(path.Reached()));
    if (!named && HaveProcFs()) {
        descriptor = ::openat(folderDescriptor, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (descriptor < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = SystemError("cannot create a file in " + folderName);
            folderDescriptor = -1;
            return false;
        }
    }
    if (descriptor < 0 && !CreateNamed(mode, error)) {
        folderDescriptor = -1;
        return false;
    }
    if (::fchmod(descriptor, mode) != 0) {
        error = SystemError("cannot set the permissions of a new file in " + folderName);
        Discard();
        return false;
    }
    return true;
}

bool NewFile::CreateNamed(mode_t mode, std::string& error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TemporaryPrefix(targetBase) + RandomSuffix();
        descriptor = ::openat(folderDescriptor, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              mode);
        if (descriptor >= 0) {
            name = std::move(candidate);
            path = descriptorFolder + "/" + name;
            return true;
        }
        if (errno != EEXIST) break;
    }
    error = SystemError("cannot create a temporary file in " + folderName);
    return false;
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
    return true;
}

bool NewFile::Flush(std::string& error) {
    if (::fsync(descriptor) != 0) {
        error = SystemError("cannot flush a new file in " + folderName + " to disk");
        return false;
    }
    return true;
}

bool NewFile::Finish(const FileLock& lock, std::string& error) {
    if (!lock.FileExists()) {
        if (::fchmod(descriptor, NewFileMode()) != 0) {
            error = SystemError("cannot set the permissions of a new file in " + folderName);
            return false;
        }
        return Flush(error);
    }
    const struct stat& old = lock.Status();
    const std::string target = ShownText(lock.Target());
    struct stat now {};
    if (::fstat(descriptor, &now) != 0) {
        error = SystemError("cannot read the status of a new file in " + folderName);
        return false;
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(descriptor, old.st_uid, old.st_gid) != 0) {
        error = SystemError("cannot give the new file the owner and group of " + target + " (user " +
                            std::to_string(old.st_uid) + ", group " + std::to_string(old.st_gid) + ")");
        return false;
    }
    if (::fchmod(descriptor, old.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) {
        error = SystemError("cannot give the new file the permissions of " + target);
        return false;
    }
    // The ACL is an attribute too (system.posix_acl_access): set after the mode, which it refines.
    std::vector<std::string> wanted;
    std::vector<std::string> present;
    if (!AttributeNames(lock.Descriptor(), wanted) || !AttributeNames(descriptor, present)) {
        error = SystemError("cannot list the extended attributes of " + target);
        return false;
    }
    for (const std::string& attribute : present) {
        // One the new file was given on its own (a folder's default ACL) that the old file lacks.
        if (std::find(wanted.begin(), wanted.end(), attribute) == wanted.end() &&
            ::fremovexattr(descriptor, attribute.c_str()) != 0) {
            error = SystemError("cannot remove the extended attribute " + ShownText(attribute) + " from the new file of " + target);
            return false;
        }
    }
    for (const std::string& attribute : wanted) {
        std::string value;
        std::string already;
        if (!AttributeValue(lock.Descriptor(), attribute, value)) {
            error = SystemError("cannot read the extended attribute " + ShownText(attribute) + " of " + target);
            return false;
        }
        if (AttributeValue(descriptor, attribute, already) && already == value) continue;
        if (::fsetxattr(descriptor, attribute.c_str(), value.data(), value.size(), 0) != 0) {
            error = SystemError("cannot keep the extended attribute " + ShownText(attribute) + " of " + target);
            return false;
        }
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
        error = SystemError("cannot replace " + folderName + "/" + ShownText(targetBase));
        return false;
    }
    replaced = true;
    name.clear();
    path.clear();
    // A folder the run may search and write but not read is held without read access, and the system
    // flushes no such descriptor (EBADF): the rename stands, as any program's in that folder would.
    if (::fsync(folderDescriptor) != 0 && errno != EBADF) {
        error = SystemError("cannot flush the folder " + folderName + " to disk");
        return false;
    }
    return true;
}

void NewFile::Discard() {
    if (descriptor >= 0) ::close(descriptor);
    if (!name.empty() && folderDescriptor >= 0) ::unlinkat(folderDescriptor, name.c_str(), 0);
    descriptor = folderDescriptor = -1;
    name.clear();
    path.clear();
}

}  // namespace regscript
