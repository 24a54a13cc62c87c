// regscript and files that are not regular files: a FIFO, a socket or a device named as a hive, a
// registry file or a module is refused at once, in every mode, before any lock is taken; a script may
// still come from a pipe while a process writes to it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

const std::string kMount = "HKEY_LOCAL_MACHINE\\SYSTEM=";
constexpr char kOk[] = "regscript: 0x00000000 S_OK";
constexpr char kUsage[] = "regscript: 0x80070057 E_INVALIDARG";

// The odd files of one test and a hive whose lock the test holds, so that a run that took any lock
// before looking at the odd file would wait for it.
class FileKinds : public testing::Test {
protected:
    void SetUp() override {
        fifo = (folder.Path() / "fifo").string();
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        socketPath = (folder.Path() / "socket").string();
        listening = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(socketPath.size(), sizeof address.sun_path);
        std::strcpy(address.sun_path, socketPath.c_str());
        ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        script = folder.Write("script.txt", "HKCU { NoRemove Software { Vorlen } }\n");
        lockedHive = (folder.Path() / "LOCKED").string();
        ASSERT_EQ(RunTool({"hive", "new", lockedHive}).exitStatus, 0);
        held = ::open(lockedHive.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    void TearDown() override {
        if (held >= 0) ::close(held);
        if (listening >= 0) ::close(listening);
    }

    ScratchFolder folder;
    std::string fifo;
    std::string socketPath;
    std::string script;
    std::string lockedHive;
    int listening = -1;
    int held = -1;
};

TEST_F(FileKinds, AreRefusedAtOnceNamingTheFile) {
    const std::string locked = std::string("HKLM\\SOFTWARE=") + lockedHive;
    // A generous wait: a run that waited for the held lock would be killed before it ends.
    const std::vector<std::string> wait{"--lock-wait", "600"};
    struct Row {
        std::vector<std::string> arguments;
        std::string named;  // the file the line names
        const char* kind;
    };
    const Row rows[] = {
        {{"run", "--hive", kMount + fifo, "--hive", locked, script}, fifo, "a FIFO"},
        {{"run", "--dry-run", "--hive", locked, "--hive", kMount + fifo, script}, fifo, "a FIFO"},
        {{"run", "--registry", fifo, "--hive", locked, script}, fifo, "a FIFO"},
        {{"run", "--dry-run", "--registry", fifo, "--hive", locked, script}, fifo, "a FIFO"},
        {{"run", "--dry-run", "--registry", fifo, script}, fifo, "a FIFO"},
        {{"run", "--hive", kMount + socketPath, "--hive", locked, script}, socketPath, "a socket"},
        {{"run", "--registry", socketPath, script}, socketPath, "a socket"},
        {{"run", "--dry-run", "--registry", "/dev/null", script}, "/dev/null", "a character device"},
        {{"run", "--hive", kMount + "/dev/zero", script}, "/dev/zero", "a character device"},
        {{"register", "--dry-run", fifo}, fifo, "a FIFO"},
        {{"message", fifo, "1"}, fifo, "a FIFO"},
        {{"resources", fifo}, fifo, "a FIFO"},
        // A script from a FIFO that no process writes to would wait for good.
        {{"run", fifo}, fifo, "a FIFO that no process writes to"},
        {{"run", socketPath}, socketPath, "a socket"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> arguments = row.arguments;
        if (arguments[0] == "run") arguments.insert(arguments.begin() + 1, wait.begin(), wait.end());
        const ToolResult result = RunToolBounded(arguments, 30);
        const std::vector<std::string> lines = result.LinesBeforeResult();
        EXPECT_EQ(result.exitStatus, 2) << row.arguments[1] << " " << result.err;
        EXPECT_EQ(result.ResultLine(), kUsage) << result.err;
        ASSERT_EQ(lines.size(), 1u) << result.err;
        EXPECT_EQ(lines[0].find("regscript: " + row.named + ": " + row.kind), 0u) << lines[0];
    }
    struct stat status {};
    ASSERT_EQ(::stat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// A script is still read from a pipe that a process writes to, as from standard input.
TEST_F(FileKinds, AScriptIsReadFromAPipeWhileAProcessWritesToIt) {
    const std::string registry = (folder.Path() / "registry.txt").string();
    const ToolResult piped = RunProgram(
        "/bin/bash", {"-c", "exec \"$0\" run --registry \"$1\" <(printf 'HKCU { Piped }')", ToolPath(), registry});
    EXPECT_EQ(piped.ResultLine(), kOk) << piped.err;
    const ToolResult standardInput = RunTool({"run", "--registry", registry, "-"}, "HKCU { FromInput }");
    EXPECT_EQ(standardInput.ResultLine(), kOk) << standardInput.err;
    EXPECT_EQ(Canonical(ReadFile(registry)),
              Canonical("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\FromInput]\n\n[HKEY_CURRENT_USER\\Piped]\n"));
}

}  // namespace
}  // namespace regscript_test
