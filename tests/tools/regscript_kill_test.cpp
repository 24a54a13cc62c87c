// A registration into a hive killed at each write and each flush of its run in turn (strace injects the
// kill as the call is entered, so the call never happens): the hive, recovered with its logs by the
// tests' recovery reader, then holds either no event source or the source with its four values as an
// unbroken run leaves them, and a second run registers into it as into any other hive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kWindowsPath[] = "C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll";
// Where the registration script puts the source in a new SYSTEM hive, whose current control set is 1.
constexpr char kSourceKey[] = "ControlSet001\\Services\\EventLog\\System\\Vorlen Network Service";

std::vector<std::string> Registration(const std::string& hive) {
    return {"run", "--hive", "HKEY_LOCAL_MACHINE\\SYSTEM=" + hive, "--define", std::string("MODULE_RAW=") + kWindowsPath,
            std::string(VORLEN_SOURCE_DIR) + "/resources/registration_script.txt"};
}

// The source key's values in the hive recovered with its logs: exit 0 and the values, 2 for no key.
ToolResult SourceValues(const std::string& hive) { return RunProgram(HIVE_RECOVERY_READER, {hive, kSourceKey}); }

void CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::remove_all(to);
    std::filesystem::copy(from, to);
}

TEST(HiveKill, ARunKilledAtAnyWriteOrFlushLeavesTheOldOrTheNewSource) {
    if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    const ScratchFolder scratch;
    const std::filesystem::path pristine = scratch.Path() / "pristine", run = scratch.Path() / "run";
    std::filesystem::create_directory(pristine);
    ASSERT_EQ(RunTool({"hive", "new", "--system", (pristine / "SYSTEM").string()}).exitStatus, 0);
    ASSERT_EQ(SourceValues((pristine / "SYSTEM").string()).exitStatus, 2);

    // What an unbroken run leaves.
    CopyFolder(pristine, run);
    const std::string hive = (run / "SYSTEM").string();
    ASSERT_EQ(RunTool(Registration(hive)).ResultLine(), "regscript: 0x00000000 S_OK");
    const ToolResult registered = SourceValues(hive);
    ASSERT_EQ(registered.exitStatus, 0) << registered.err;
    ASSERT_EQ(std::count(registered.out.begin(), registered.out.end(), '\n'), 4) << registered.out;

    // The sanitizer builds' leak check cannot run under a tracer.
    const char* const inherited = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions = std::string("ASAN_OPTIONS=") + (inherited != nullptr ? std::string(inherited) + ":" : "") +
                                    "detect_leaks=0";
    std::size_t killed = 0;
    for (const char* call : {"pwrite64", "write", "fdatasync", "fsync"}) {
        for (int k = 1;; ++k) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(k));
            CopyFolder(pristine, run);
            std::vector<std::string> arguments = {"-f", "-qq", "-o", "/dev/null", "-E", asanOptions, "-e",
                                                  std::string("inject=") + call + ":signal=SIGKILL:when=" + std::to_string(k),
                                                  ToolPath()};
            const std::vector<std::string> registration = Registration(hive);
            arguments.insert(arguments.end(), registration.begin(), registration.end());
            const ToolResult traced = RunProgram(kStrace, arguments);
            if (traced.exitStatus == 0) break;  // the run makes fewer such calls
            ASSERT_EQ(traced.exitStatus, -1) << "the run was not killed: " << traced.err;
            ++killed;

            const ToolResult after = SourceValues(hive);
            EXPECT_TRUE(after.exitStatus == 2 || (after.exitStatus == 0 && after.out == registered.out))
                << "exit " << after.exitStatus << ": " << after.out << after.err;
            // The next run recovers what the killed one left and registers.
            EXPECT_EQ(RunTool(Registration(hive)).ResultLine(), "regscript: 0x00000000 S_OK");
            EXPECT_EQ(SourceValues(hive).out, registered.out);
        }
    }
    EXPECT_GT(killed, 0u);
}

}  // namespace
}  // namespace regscript_test
