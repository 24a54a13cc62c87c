// regscript hive new: writes a new registry hive file, empty or with the keys a SYSTEM hive starts with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/host/host_control.h"
#include "tools/regscript/commands.h"
#include "stores/hive_file.h"
#include "stores/hive_skeleton.h"
#include "tools/regscript/results.h"

namespace regscript {
namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000ull;

std::uint64_t FileTimeNow() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return kUnixEpochAsFileTime + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100);
}

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteAll(int fd, const std::string& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool Flush(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Writes the new hive to a file of its own beside `path`; the caller gives it its name.
bool WriteNewHive(const std::string& path, const std::string& temporary, bool system, std::string& error) {
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, 0644) != 0 || !WriteAll(fd, EmptyHiveBytes(host::Utf16FromUtf8(base), FileTimeNow()))) {
        error = SystemError("cannot write " + temporary);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    if (system) {
        HiveFile hive;
        if (!hive.Open(temporary, error) || !AddSystemSkeleton(hive, error) || !hive.CommitTo(temporary, error)) {
            return false;
        }
    }
    if (!Flush(temporary)) {
        error = SystemError("cannot write " + temporary);
        return false;
    }
    return true;
}

}  // namespace

int HiveNewCommand(const Invocation& invocation) {
    const std::string& path = invocation.target;
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string temporary = folder + "/.new-hive.XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        return FailUsage(SystemError("cannot create a file in " + folder));
    }
    ::close(fd);
    std::string error;
    bool ok = WriteNewHive(path, temporary, invocation.systemHive, error);
    // A link, unlike a rename, never replaces a file that exists.
    if (ok && ::link(temporary.c_str(), path.c_str()) != 0) {
        error = errno == EEXIST ? path + ": the file exists; it is left as it is" : SystemError("cannot create " + path);
        ok = false;
    }
    ::unlink(temporary.c_str());
    if (!ok) {
        return FailUsage(error);
    }
    return FinishWith(platform::S_OK);
}

}  // namespace regscript
