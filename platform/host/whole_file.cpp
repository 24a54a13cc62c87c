// Reading a whole file: one open, its type checked on the open descriptor, then read to its end.
#include "platform/host/whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/host/error_line.h"
#include "platform/host/file_path.h"

namespace host {
namespace {

using platform::DWORD;

// A missing name is a missing file when its folder is there, else a missing path.
DWORD ErrorOfMissing(const std::string& path) {
    std::error_code error;
    if (!FolderPrefixOf(path).empty() && !std::filesystem::is_directory(FolderOf(path), error)) return platform::ERROR_PATH_NOT_FOUND;
    return platform::ERROR_FILE_NOT_FOUND;
}

DWORD Refused(int number, const std::string& path, const char* step, std::string& why) {
    why = SystemError(std::string(step) + " " + path, number);
    return ErrorOfOpen(number, path);
}

}  // namespace

DWORD ErrorOfOpen(int number, const std::string& path) {
    switch (number) {
        case ENOENT: return ErrorOfMissing(path);
        case ENOTDIR: return platform::ERROR_PATH_NOT_FOUND;
        case ENAMETOOLONG: return platform::ERROR_FILENAME_EXCED_RANGE;
        case ENOMEM: return platform::ERROR_NOT_ENOUGH_MEMORY;
        default: return platform::ERROR_ACCESS_DENIED;
    }
}

DWORD ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& why) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return Refused(errno, path, "cannot open", why);
    DWORD result = platform::ERROR_SUCCESS;
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        result = Refused(errno, path, "cannot open", why);
    } else if (!S_ISREG(status.st_mode)) {
        why = SystemError("cannot open " + path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
        result = platform::ERROR_ACCESS_DENIED;
    } else {
        bytes.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t got = ::read(file, bytes.data() + done, bytes.size() - done);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                result = Refused(errno, path, "cannot read", why);
                break;
            }
            if (got == 0) break;  // the file shrank while it was read
            done += static_cast<std::size_t>(got);
        }
        bytes.resize(done);
    }
    ::close(file);
    return result;
}

}  // namespace host
