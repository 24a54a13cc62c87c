// regscript hive new: writes a new registry hive file, empty or with the keys a SYSTEM hive starts with.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/host/error_line.h"
#include "platform/host/host_control.h"
#include "tools/regscript/commands.h"
#include "stores/descriptors.h"
#include "stores/hive_skeleton.h"
#include "stores/opened_path.h"
#include "tools/regscript/results.h"

namespace regscript {
namespace {

using host::SystemError;

// The new hive's file in `folder`, with the mode the umask leaves of read and write for all: unnamed
// where the file system allows it, else under a temporary name in `temporary`. Opened once; every
// later step goes through the descriptor.
int CreateUnnamed(int folder, std::string& temporary) {
    // An unnamed file gets its name through /proc/self/fd.
    if (HaveProcFs()) {
        const int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = ".new-hive." + std::to_string(::getpid()) + "." + std::to_string(attempt);
        const int named = ::openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (named >= 0 || errno != EEXIST) return named;
    }
    return -1;
}

// Gives the written file its name; a link, unlike a rename, never replaces a file that exists.
bool Publish(int folder, int fd, const std::string& temporary, const std::string& name) {
    if (!temporary.empty()) return ::linkat(folder, temporary.c_str(), folder, name.c_str(), 0) == 0;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

int HiveNewCommand(const Invocation& invocation) {
    std::string error;
    OpenedPath target;
    if (!target.Open(invocation.target, error)) return FailUsage(error);
    const int folder = target.Folder();
    const std::string& name = target.Name();
    const std::string path = target.Shown();
    std::string bytes;
    const bool made = invocation.systemHive ? SystemHiveBytes(host::Utf16FromUtf8(name), FileTimeNow(), bytes, error)
                                            : (bytes = EmptyHiveBytes(host::Utf16FromUtf8(name), FileTimeNow()), true);
    if (!made) return FailUsage(error);
    std::string temporary;
    const int fd = CreateUnnamed(folder, temporary);
    bool ok = fd >= 0;
    if (!ok) {
        error = SystemError("cannot create a file beside " + path);
    } else if (!WriteAt(fd, 0, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) || ::fsync(fd) != 0) {
        error = SystemError("cannot write " + path);
        ok = false;
    } else if (!Publish(folder, fd, temporary, name)) {
        error = errno == EEXIST ? path + ": the file exists; it is left as it is" : SystemError("cannot create " + path);
        ok = false;
    } else if (::fsync(folder) != 0) {
        error = SystemError("cannot write " + path);
        ok = false;
    }
    if (!temporary.empty()) static_cast<void>(::unlinkat(folder, temporary.c_str(), 0));
    if (fd >= 0) ::close(fd);
    if (!ok) {
        return FailUsage(error);
    }
    return FinishWith(platform::S_OK);
}

}  // namespace regscript
