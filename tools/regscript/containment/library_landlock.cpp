// Landlock for a host library's loading.
#include "tools/regscript/containment/library_landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/host/error_line.h"
#include "tools/regscript/containment/sanitizer_allowance.h"

namespace regscript::containment {
namespace {

// Where the dynamic loader finds what a library links.
constexpr const char* kLibraryPlaces[] = {"/lib", "/lib64", "/usr/lib", "/usr/lib64", "/usr/local/lib",
                                          "/etc/ld.so.cache"};

// Rights of later Landlock versions than the system's header names.
constexpr std::uint64_t kTruncate = std::uint64_t{1} << 14;
constexpr std::uint64_t kIoctlDevice = std::uint64_t{1} << 15;

constexpr std::uint64_t kFileReading = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;

// Every file-system right the kernel's Landlock version knows: all of them are refused but the rules'.
std::uint64_t HandledRights(long version) {
    std::uint64_t rights = (LANDLOCK_ACCESS_FS_MAKE_SYM << 1) - 1;
    if (version >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
    if (version >= 3) rights |= kTruncate;
    if (version >= 5) rights |= kIoctlDevice;
    return rights;
}

bool AllowReading(int ruleset, const char* path) {
    const int place = open(path, O_PATH | O_CLOEXEC);
    if (place < 0) return errno == ENOENT;
    struct stat status {};
    bool added = fstat(place, &status) == 0;
    if (added) {
        landlock_path_beneath_attr rule{};
        rule.allowed_access = kFileReading | (S_ISDIR(status.st_mode) ? LANDLOCK_ACCESS_FS_READ_DIR : 0);
        rule.parent_fd = place;
        added = syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
    }
    close(place);
    return added;
}

}  // namespace

bool RestrictFilesToLibraryLoading(const std::string& library, std::string& why) {
    const long version = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (version < 1) {
        why = "this system has no Landlock, which containing a host library's loading needs";
        return false;
    }
    landlock_ruleset_attr attributes{};
    attributes.handled_access_fs = HandledRights(version);
    const int ruleset = static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
    if (ruleset < 0) {
        why = host::SystemError("cannot make a Landlock ruleset");
        return false;
    }
    bool restricted = AllowReading(ruleset, library.c_str());
    for (const char* place : kLibraryPlaces) restricted = restricted && AllowReading(ruleset, place);
    // The sanitizer runtime reads the process's maps and threads, and the tool's own file for symbols.
    if (kSanitizerBuild) {
        char tool[4096] = {};
        const ssize_t length = readlink("/proc/self/exe", tool, sizeof tool - 1);
        restricted = restricted && AllowReading(ruleset, "/proc") && (length <= 0 || AllowReading(ruleset, tool));
    }
    restricted = restricted && syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
    if (!restricted) why = host::SystemError("cannot restrict the library's loading with Landlock");
    close(ruleset);
    return restricted;
}

}  // namespace regscript::containment
