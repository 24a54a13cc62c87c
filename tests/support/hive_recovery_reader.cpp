// hive_recovery_reader HIVE KEY: recovers the hive file HIVE with the logs beside it through the store's
// log recovery, as a run would before reading it, and prints KEY's values (a path below the root, parts
// separated by backslashes) one a line as "name=type:hex", read from the recovered bytes by libhivex.
// Exit status: 0 printed, 2 no such key, 1 the hive cannot be recovered or read (one line says why).
// The kill test reads a hive back with it after a run was killed in the middle of a commit.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "stores/hive_log.h"
#include "tests/support/recovered_hive.h"

namespace {

int Fail(const std::string& message) {
    std::fprintf(stderr, "hive_recovery_reader: %s\n", message.c_str());
    return 1;
}

bool ReadWhole(int descriptor, std::vector<std::uint8_t>& bytes) {
    std::uint8_t buffer[65536];
    ssize_t got = 0;
    while ((got = ::read(descriptor, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
    return got == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: hive_recovery_reader HIVE KEY");
    const std::filesystem::path hivePath = argv[1];
    const std::string folderPath = hivePath.has_parent_path() ? hivePath.parent_path().string() : ".";
    const std::string baseName = hivePath.filename().string();
    const int folder = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int primary = folder < 0 ? -1 : ::openat(folder, baseName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::uint8_t> bytes;
    if (primary < 0 || !ReadWhole(primary, bytes)) return Fail(std::string(argv[1]) + ": cannot be read");

    std::vector<regscript::LogFile> logs;
    std::string error;
    if (!regscript::FindLogs(folder, baseName, true, logs, error)) return Fail(error);
    const auto readPrimary = [&bytes](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(offset + size), out);
        return true;
    };
    regscript::Recovery recovery;
    const bool recovered = regscript::RecoverHive(baseName, bytes.data(), std::min<std::size_t>(bytes.size(), 4096),
                                                  readPrimary, logs, recovery, error);
    for (const regscript::LogFile& log : logs) ::close(log.descriptor);
    if (!recovered) return Fail(error);

    // libhivex reads a file: the recovered bytes go to one in memory.
    const std::vector<std::uint8_t> hive = test_support::RecoveredHiveBytes(recovery, bytes);
    const int memory = ::memfd_create("recovered-hive", MFD_CLOEXEC);
    if (memory < 0 || ::write(memory, hive.data(), hive.size()) != static_cast<ssize_t>(hive.size())) {
        return Fail("cannot hold the recovered hive");
    }
    const std::set<std::string> listing = test_support::HiveListing("/proc/self/fd/" + std::to_string(memory));
    const std::string key = std::string("\\") + argv[2];
    if (listing.size() == 1 && listing.begin()->find("cannot") != std::string::npos) return Fail(*listing.begin());
    bool found = false;
    for (const std::string& line : listing) {
        // Keys compare without regard to ASCII case, as the registry compares them.
        const auto same = [&](std::size_t length) {
            if (line.size() < length) return false;
            for (std::size_t i = 0; i < length; ++i) {
                if (std::tolower(static_cast<unsigned char>(line[i])) != std::tolower(static_cast<unsigned char>(key[i]))) return false;
            }
            return true;
        };
        if (line.size() == key.size() && same(key.size())) found = true;
        if (line.size() > key.size() + 2 && same(key.size()) && line.compare(key.size(), 2, "\\:") == 0) {
            std::printf("%s\n", line.substr(key.size() + 2).c_str());
        }
    }
    return found ? 0 : 2;
}
