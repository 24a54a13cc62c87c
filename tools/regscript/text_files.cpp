// Files of regscript: script texts in UTF-8 or UTF-16LE, and registry files replaced atomically.
#include "tools/regscript/text_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

#include "platform/host/host_control.h"

namespace regscript {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string TooLarge(const std::string& name) {
    return name + ": larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB, the most regscript reads";
}

bool DecodeUtf16Le(std::string_view bytes, std::u16string& text) {
    if (bytes.size() % 2 != 0) {
        return false;
    }
    text.clear();
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
        const auto low = static_cast<unsigned char>(bytes[i]);
        const auto high = static_cast<unsigned char>(bytes[i + 1]);
        text.push_back(static_cast<char16_t>(low | (high << 8)));
    }
    return true;
}

// Valid UTF-8 converts to UTF-16 and back unchanged; the converter replaces anything malformed.
bool DecodeUtf8(std::string_view bytes, std::u16string& text) {
    text = host::Utf16FromUtf8(bytes);
    return host::Utf8FromUtf16(text) == bytes;
}

// A new file's permissions: what the umask leaves of read and write for all, as a plain create gives.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Temporary files of the file `base`: ".BASE.regscript-" and six characters.
constexpr std::string_view kTemporaryMark = ".regscript-";
constexpr std::size_t kTemporarySuffix = 6;

std::string TemporaryPrefix(const std::string& base) { return "." + base + std::string(kTemporaryMark); }

bool IsTemporaryOf(std::string_view name, const std::string& prefix) {
    return name.size() == prefix.size() + kTemporarySuffix && name.substr(0, prefix.size()) == prefix;
}

// Only runs that hold the file's lock make its temporary files, so any found by the lock's holder
// belong to runs that were killed.
void RemoveDeadTemporaries(int folderDescriptor, const std::string& base) {
    const int listing = ::dup(folderDescriptor);
    DIR* folder = listing < 0 ? nullptr : ::fdopendir(listing);
    if (folder == nullptr) {
        if (listing >= 0) ::close(listing);
        return;
    }
    const std::string prefix = TemporaryPrefix(base);
    std::vector<std::string> dead;
    while (const dirent* entry = ::readdir(folder)) {
        if (IsTemporaryOf(entry->d_name, prefix)) dead.emplace_back(entry->d_name);
    }
    ::closedir(folder);
    for (const std::string& name : dead) ::unlinkat(folderDescriptor, name.c_str(), 0);
}

// The replacement being written. Where the file system allows it the file has no name until it is
// complete, so a run killed while writing leaves nothing; it then gets a temporary name for as long as
// the rename takes. Elsewhere it is a named temporary file from the start.
class NewFile {
public:
    NewFile() = default;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile() {
        if (descriptor >= 0) ::close(descriptor);
        if (!name.empty()) ::unlinkat(folderDescriptor, name.c_str(), 0);
    }

    bool Create(int folder, const std::string& folderPath, const std::string& base, mode_t mode, std::string& error) {
        folderDescriptor = folder;
        folderName = folderPath;
        targetBase = base;
        descriptor = ::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (descriptor < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            error = SystemError("cannot create a file in " + folderPath);
            return false;
        }
        if (descriptor < 0 && !CreateNamed(error)) return false;
        if (::fchmod(descriptor, mode) != 0) {
            error = SystemError("cannot set the permissions of a new file in " + folderPath);
            return false;
        }
        return true;
    }

    bool Write(const std::string& contents, std::string& error) {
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
        if (::fsync(descriptor) != 0) {
            error = SystemError("cannot flush a new file in " + folderName + " to disk");
            return false;
        }
        return true;
    }

    // Renames the new file over the file it replaces; afterwards nothing is left to remove.
    bool Publish(std::string& error) {
        if (name.empty() && !LinkUnnamed(error)) return false;
        if (::renameat(folderDescriptor, name.c_str(), folderDescriptor, targetBase.c_str()) != 0) {
            error = SystemError("cannot replace " + folderName + "/" + targetBase);
            return false;
        }
        name.clear();
        return true;
    }

private:
    bool CreateNamed(std::string& error) {
        std::string pattern = folderName + "/" + TemporaryPrefix(targetBase) + "XXXXXX";
        descriptor = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (descriptor < 0) {
            error = SystemError("cannot create a temporary file in " + folderName);
            return false;
        }
        name = BaseNameOf(pattern);
        return true;
    }

    static std::string RandomSuffix() {
        static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        static std::mt19937 generator(std::random_device{}());
        std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
        std::string suffix;
        for (std::size_t i = 0; i < kTemporarySuffix; ++i) suffix += kLetters[pick(generator)];
        return suffix;
    }

    bool LinkUnnamed(std::string& error) {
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

    int descriptor = -1;
    int folderDescriptor = -1;
    std::string folderName;
    std::string targetBase;
    std::string name;  // the temporary name while there is one
};

}  // namespace

bool ReadDescriptor(int descriptor, const std::string& name, std::string& bytes, std::string& error) {
    bytes.clear();
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode)) {
        if (static_cast<std::uint64_t>(status.st_size) > kMaxFileBytes) {
            error = TooLarge(name);
            return false;
        }
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    // Read in chunks up to one byte past the limit: a device or pipe has no size to check beforehand.
    constexpr std::size_t kChunk = 1 << 16;
    while (true) {
        const std::size_t used = bytes.size();
        if (used > kMaxFileBytes) {
            error = TooLarge(name);
            bytes.clear();
            bytes.shrink_to_fit();
            return false;
        }
        const std::size_t room = std::min(kChunk, kMaxFileBytes + 1 - used);
        if (bytes.capacity() < used + room) bytes.reserve(std::max(used + room, bytes.capacity() * 2));
        bytes.resize(used + room);
        const ssize_t got = ::read(descriptor, bytes.data() + used, room);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            bytes.resize(used);
            // A descriptor that does not block (a FIFO opened so, or a standard input shared so) waits here.
            if (errno == EAGAIN) {
                pollfd wanted{descriptor, POLLIN, 0};
                static_cast<void>(::poll(&wanted, 1, -1));
            }
            continue;
        }
        if (got < 0) {
            error = SystemError(name);
            return false;
        }
        bytes.resize(used + static_cast<std::size_t>(got));
        if (got == 0) return true;
    }
}

bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error) {
    bytes.clear();
    int descriptor = -1;
    if (!OpenRegularFile(path, descriptor, missing, error)) return false;
    if (missing) return true;
    const bool read = ReadDescriptor(descriptor, path, bytes, error);
    ::close(descriptor);
    return read;
}

namespace {

// A script named by its path: a regular file, or a pipe or device read up to the limit. The open never
// waits: a FIFO is opened without blocking and read while a process has it open for writing, and one
// that no process writes to is refused at once rather than waited on for good.
bool ReadScriptFile(const std::string& path, std::string& bytes, std::string& error) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
        error = path + ": a socket, which regscript does not read";
        return false;
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        error = SystemError(path);
        return false;
    }
    bool fifo = ::fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode);
    if (!fifo) {
        const int flags = ::fcntl(descriptor, F_GETFL);
        if (flags != -1) static_cast<void>(::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK));
    }
    // Without a writer a FIFO reads as ended at once; with one, nothing yet is EAGAIN.
    char first = 0;
    ssize_t got = 0;
    if (fifo) {
        do {
            got = ::read(descriptor, &first, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 0) {
            error = path + ": a FIFO that no process writes to (a script is read from a FIFO while one does)";
            ::close(descriptor);
            return false;
        }
    }
    const bool read = ReadDescriptor(descriptor, path, bytes, error);
    ::close(descriptor);
    if (!read || got != 1) return read;
    bytes.insert(bytes.begin(), first);
    if (bytes.size() > kMaxFileBytes) {
        error = TooLarge(path);
        return false;
    }
    return true;
}

}  // namespace

bool ReadScript(const std::string& path, ScriptSource& script, std::string& error) {
    std::string bytes;
    if (path == "-") {
        script.displayName = "<stdin>";
        if (!ReadDescriptor(STDIN_FILENO, script.displayName, bytes, error)) {
            return false;
        }
    } else {
        script.displayName = path;
        if (!ReadScriptFile(path, bytes, error)) {
            return false;
        }
    }
    std::string_view view(bytes);
    if (view.substr(0, kUtf16LeMark.size()) == kUtf16LeMark) {
        if (!DecodeUtf16Le(view.substr(kUtf16LeMark.size()), script.text)) {
            error = script.displayName + ": UTF-16LE text with an odd number of bytes";
            return false;
        }
    } else {
        if (view.substr(0, kUtf8Mark.size()) == kUtf8Mark) {
            view.remove_prefix(kUtf8Mark.size());
        }
        if (!DecodeUtf8(view, script.text)) {
            error = script.displayName + ": not valid UTF-8 (nor UTF-16LE with a byte-order mark)";
            return false;
        }
    }
    if (script.text.find(u'\0') != std::u16string::npos) {
        error = script.displayName + ": holds a NUL character";
        return false;
    }
    return true;
}

std::string TemporaryPattern(const FileLock& lock) {
    return FolderOf(lock.Target()) + "/" + TemporaryPrefix(BaseNameOf(lock.Target())) + "XXXXXX";
}

void RemoveDeadTemporaries(const FileLock& lock) {
    const int folderDescriptor = ::open(FolderOf(lock.Target()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor >= 0) {
        RemoveDeadTemporaries(folderDescriptor, BaseNameOf(lock.Target()));
        ::close(folderDescriptor);
    }
}

bool ReplaceFile(const FileLock& lock, const std::string& contents, std::string& error) {
    const std::string& path = lock.Target();
    const std::string folder = FolderOf(path);
    const int folderDescriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderDescriptor < 0) {
        error = SystemError("cannot open the folder " + folder);
        return false;
    }
    struct stat existing {};
    const bool exists = lock.FileExists() && ::fstat(lock.Descriptor(), &existing) == 0;
    bool ok = true;
    if (exists && existing.st_nlink > 1) {
        error = path + " has " + std::to_string(existing.st_nlink) +
                " hard links; replacing it would split it from its other names";
        ok = false;
    }
    if (ok) {
        const mode_t mode = exists ? (existing.st_mode & 07777) : NewFileMode();
        NewFile file;
        ok = file.Create(folderDescriptor, folder, BaseNameOf(path), mode, error) && file.Write(contents, error) &&
             file.Publish(error);
    }
    if (!ok) {
        error += "; " + path + " is left as it was";
    }
    if (ok && ::fsync(folderDescriptor) != 0) {
        error = SystemError(path + " was replaced, but its folder could not be flushed to disk");
        ok = false;
    }
    ::close(folderDescriptor);
    return ok;
}

}  // namespace regscript
