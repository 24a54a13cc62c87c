// regscript and the paths it writes through: links followed only where the kernel's protected-links
// rule would, a folder swapped while a run waits, what a replaced file keeps, names shown escaped,
// and locks that name one file each.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/registry_fixture.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = test_support::kRegistryHeader;
const std::string kOk = "regscript: 0x00000000 S_OK";
const std::string kInvalid = "regscript: 0x80070057 E_INVALIDARG";
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct stat StatusOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::string Attribute(const fs::path& path, const char* name) {
    char value[4096];
    const ssize_t size = ::getxattr(path.c_str(), name, value, sizeof value);
    return size < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(size));
}

// Whether some process has a descriptor open on `path`'s file: the run has reached it.
bool SomeProcessHasOpen(const fs::path& path) {
    const struct stat wanted = StatusOf(path);
    std::error_code ignored;
    for (const auto& process : fs::directory_iterator("/proc", ignored)) {
        if (process.path().filename() == std::to_string(::getpid())) continue;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
            struct stat status {};
            if (::stat(fd.path().c_str(), &status) == 0 && status.st_dev == wanted.st_dev && status.st_ino == wanted.st_ino) {
                return true;
            }
        }
    }
    return false;
}

bool WaitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class Paths : public test_support::FreshRegistryTest<> {
protected:
    void SetUp() override {
        // Open to other users, as /tmp is: the rows below give files and links to nobody.
        ::chmod(folder.Path().c_str(), 0755);
        fs::create_directory(folder.Path() / "sticky");
        ::chmod((folder.Path() / "sticky").c_str(), 01777);
        fs::create_directory(folder.Path() / "victim");
        ::chmod((folder.Path() / "victim").c_str(), 0700);
        victim = folder.Write("victim/reg.txt", kHeader + "[HKEY_CURRENT_USER\\Victim]\n");
        ::chmod(victim.c_str(), 0600);
        script = folder.Write("s.txt", "HKCU { Written }");
    }
    // A symbolic link at `link` (below the folder) to `target`, owned by `owner`.
    void Link(const std::string& target, const std::string& link, uid_t owner = 0) const {
        fs::create_symlink(target, folder.Path() / link);
        ASSERT_EQ(::lchown((folder.Path() / link).c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
    [[nodiscard]] std::string VictimUntouched() const {
        const struct stat status = StatusOf(victim);
        if (ReadFile(victim) != kHeader + "[HKEY_CURRENT_USER\\Victim]\n") return "contents changed";
        if ((status.st_mode & 07777) != 0600) return "mode changed";
        return {};
    }

    ScratchFolder folder;
    std::string victim;
    std::string script;
};

// A link the user names is followed where the kernel's protected-links rule would follow it (here,
// where the kernel does not enforce that rule) and refused with a line elsewhere.
TEST_F(Paths, LinksAreFollowedOnlyWhereTheProtectedLinksRuleFollowsThem) {
    struct Row {
        const char* what;
        std::function<void()> setUp;
        std::string named;   // below the folder
        std::string line;    // a part of the one line before the result; empty for S_OK
        std::string written; // below the folder: the file that gets the run's registry, for S_OK
    };
    const std::string v = (folder.Path() / "victim" / "reg.txt").string();
    const Row rows[] = {
        {"another user's link in a sticky world-writable folder",
         [&] { Link(v, "sticky/l.txt", kNobody); }, "sticky/l.txt", "belongs to user 65534 in a sticky folder", ""},
        {"another user's link to a folder, as a folder of the path",
         [&] { Link(folder.Path() / "victim", "sticky/d", kNobody); }, "sticky/d/reg.txt", "belongs to user 65534", ""},
        {"another user's link behind the running user's own link",
         [&] { Link("sticky/l2.txt", "own.txt"); Link(v, "sticky/l2.txt", kNobody); }, "own.txt", "is not followed", ""},
        {"the running user's own link in the sticky folder",
         [&] { fs::create_directory(folder.Path() / "mine"); Link("../mine/reg.txt", "sticky/mine.txt"); },
         "sticky/mine.txt", "", "mine/reg.txt"},
        {"another user's link in a folder that is not sticky",
         [&] { fs::create_directory(folder.Path() / "plain"); Link("../mine/other.txt", "plain/l.txt", kNobody); },
         "plain/l.txt", "", "mine/other.txt"},
        {"a dangling link of the running user: its target is made, as the kernel would",
         [&] { Link("made.txt", "dangling.txt"); }, "dangling.txt", "", "made.txt"},
        {"a link to a folder", [&] { Link("victim", "folder-link"); }, "folder-link", "a folder, not a regular file", ""},
        {"a file named with a slash after it, as a folder", [] {}, "s.txt/", "Not a directory", ""},
        {"a loop of links", [&] { Link("loop-b", "loop-a"); Link("loop-a", "loop-b"); }, "loop-a",
         "too many levels of symbolic links", ""},
    };
    for (const Row& row : rows) {
        row.setUp();
        for (const bool dryRun : {false, true}) {
            std::vector<std::string> arguments{"run", "--registry", (folder.Path() / row.named).string(), script};
            if (dryRun) arguments.insert(arguments.begin() + 1, "--dry-run");
            const ToolResult result = RunToolBounded(arguments, 30);
            if (row.line.empty()) {
                EXPECT_EQ(result.ResultLine(), kOk) << row.what << "\n" << result.err;
                continue;
            }
            EXPECT_EQ(result.ResultLine(), kInvalid) << row.what << "\n" << result.err;
            ASSERT_EQ(result.LinesBeforeResult().size(), 1u) << row.what << "\n" << result.err;
            EXPECT_NE(result.LinesBeforeResult()[0].find(row.line), std::string::npos) << row.what << "\n" << result.err;
        }
        if (!row.written.empty()) {
            EXPECT_NE(ReadFile(folder.Path() / row.written).find("[HKEY_CURRENT_USER\\Written]"), std::string::npos)
                << row.what;
        }
        EXPECT_EQ(VictimUntouched(), "") << row.what;
    }
}

// A folder of the path that its owner moves aside while the run waits for the file's lock, putting a
// link to a root-only folder in its place, does not send the run's write there: the run replaces the
// file in the folder it walked to.
TEST_F(Paths, AFolderSwappedWhileTheRunWaitsDoesNotMoveTheWrite) {
    fs::create_directories(folder.Path() / "user" / "sub");
    const std::string registry = folder.Write("user/sub/reg.txt", kHeader + "[HKEY_CURRENT_USER\\Mine]\n");
    const fs::path user = folder.Path() / "user";
    // The second process: holds the file's lock, and on SIGUSR1 swaps the folder and lets the lock go.
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGUSR1);
        sigprocmask(SIG_BLOCK, &signals, nullptr);
        const int held = ::open(registry.c_str(), O_RDONLY);
        if (held < 0 || ::flock(held, LOCK_EX) != 0) ::_exit(1);
        ::close(::open((user / "locked").c_str(), O_CREAT | O_WRONLY, 0600));
        int received = 0;
        sigwait(&signals, &received);
        const bool swapped = ::rename((user / "sub").c_str(), (user / "aside").c_str()) == 0 &&
                             ::symlink((folder.Path() / "victim").c_str(), (user / "sub").c_str()) == 0;
        ::_exit(swapped ? 0 : 2);
    }
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(user / "locked"); }));
    StartedTool run({"run", "--lock-wait", "60", "--registry", registry, script});
    // Once the run has the file open (the swapper's descriptor is in another process than ours).
    ASSERT_TRUE(WaitUntil([&] {
        int openers = 0;
        const struct stat wanted = StatusOf(registry);
        std::error_code ignored;
        for (const auto& process : fs::directory_iterator("/proc", ignored)) {
            for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
                struct stat status {};
                openers += ::stat(fd.path().c_str(), &status) == 0 && status.st_ino == wanted.st_ino &&
                           status.st_dev == wanted.st_dev;
            }
        }
        return openers >= 2;
    }));
    ASSERT_EQ(::kill(swapper, SIGUSR1), 0);
    int swapStatus = 0;
    ASSERT_EQ(::waitpid(swapper, &swapStatus, 0), swapper);
    ASSERT_TRUE(WIFEXITED(swapStatus) && WEXITSTATUS(swapStatus) == 0);
    EXPECT_EQ(run.Wait(), 0);
    EXPECT_EQ(VictimUntouched(), "");
    EXPECT_NE(ReadFile(user / "aside" / "reg.txt").find("[HKEY_CURRENT_USER\\Written]"), std::string::npos);
}

// A replaced file keeps its owner, group, permissions, ACL and extended attributes, loses setuid and
// setgid; a new file follows the umask; a run that could not keep the owner refuses and changes nothing.
TEST_F(Paths, AReplacedFileKeepsWhatItHad) {
    struct Row {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
        mode_t modeAfter;
        std::vector<std::string> commands;  // run on the file before the run, by the shell
    };
    const Row rows[] = {
        {"another user's private file", kNobody, kNogroup, 0600, 0600, {}},
        {"an ACL entry and extended attributes", kNobody, kNogroup, 0640, 0640,
         {"setfacl -m u:daemon:r \"$1\"", "setfattr -n user.note -v kept \"$1\"", "setfattr -n trusted.mark -v root \"$1\""}},
        {"setuid and setgid cleared", 0, 0, 06755, 0755, {}},
        {"the sticky bit kept", 0, kNogroup, 01640, 01640, {}},
    };
    for (const Row& row : rows) {
        const std::string file = folder.Write("kept.txt", kHeader);
        ASSERT_EQ(::chown(file.c_str(), row.owner, row.group), 0);
        ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
        for (const std::string& command : row.commands) {
            ASSERT_EQ(RunProgram("/bin/sh", {"-c", command, "sh", file}).exitStatus, 0) << command;
        }
        const std::string acl = Attribute(file, "system.posix_acl_access");
        const std::string note = Attribute(file, "user.note");
        const std::string mark = Attribute(file, "trusted.mark");

        const ToolResult result = RunTool({"run", "--registry", file, script});

        EXPECT_EQ(result.ResultLine(), kOk) << row.what << "\n" << result.err;
        const struct stat after = StatusOf(file);
        EXPECT_EQ(after.st_uid, row.owner) << row.what;
        EXPECT_EQ(after.st_gid, row.group) << row.what;
        EXPECT_EQ(after.st_mode & 07777, row.modeAfter) << row.what;
        EXPECT_EQ(Attribute(file, "system.posix_acl_access"), acl) << row.what;
        EXPECT_EQ(Attribute(file, "user.note"), note) << row.what;
        EXPECT_EQ(Attribute(file, "trusted.mark"), mark) << row.what;
        EXPECT_NE(ReadFile(file).find("[HKEY_CURRENT_USER\\Written]"), std::string::npos) << row.what;
        fs::remove(file);
    }

    // A new file: the permissions the umask leaves.
    const ToolResult made = RunProgram("/bin/sh", {"-c", "umask 027; exec \"$@\"", "sh", ToolPath(), "run", "--registry",
                                                   (folder.Path() / "new.txt").string(), script});
    EXPECT_EQ(made.ResultLine(), kOk) << made.err;
    EXPECT_EQ(StatusOf(folder.Path() / "new.txt").st_mode & 07777, 0640u);

    // nobody may write the folder and the file, but cannot give a new file root's owner.
    fs::create_directory(folder.Path() / "shared");
    ::chmod((folder.Path() / "shared").c_str(), 0777);
    const std::string rootsFile = folder.Write("shared/reg.txt", kHeader);
    ::chmod(rootsFile.c_str(), 0666);
    const ToolResult refused = RunProgram(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", ToolPath(), "run", "--registry", rootsFile, script});
    EXPECT_EQ(refused.exitStatus, 2) << refused.err;
    EXPECT_NE(refused.err.find("cannot give the new file the owner and group of"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadFile(rootsFile), kHeader);
    EXPECT_EQ(StatusOf(rootsFile).st_uid, 0u);
    EXPECT_EQ(fs::directory_iterator(folder.Path() / "shared")->path().filename(), "reg.txt");
}

// A file is replaced whatever the length of its name (the temporary's does not grow with it) and
// without /proc (where the unnamed new file cannot be linked in, a named one is made).
TEST_F(Paths, AFileIsReplacedWithALongNameAndWithoutProc) {
    const std::string longName = (folder.Path() / (std::string(250, 'L') + ".txt")).string();
    for (int run = 0; run < 2; ++run) {
        const ToolResult result = RunTool({"run", "--registry", longName, folder.Write("k.txt", "HKCU { K" + std::to_string(run) + " }")});
        EXPECT_EQ(result.ResultLine(), kOk) << result.err;
    }
    EXPECT_NE(ReadFile(longName).find("[HKEY_CURRENT_USER\\K1]"), std::string::npos);

    // The sanitizer runtime reads its options and runs its leak check through /proc.
    if (kSanitized) GTEST_SKIP() << "a sanitizer build cannot run without /proc";
    const std::string registry = folder.Write("reg.txt", kHeader + "[HKEY_CURRENT_USER\\Old]\n");
    const ToolResult withoutProc = RunProgram("/usr/bin/unshare", {"--mount", "--fork", "/bin/sh", "-c",
        "umount -l /proc || exit 77; test ! -e /proc/self || exit 77; exec \"$@\"", "sh", ToolPath(), "run", "--registry", registry, script});
    if (withoutProc.exitStatus == 77) GTEST_SKIP() << "no mount namespace here to run without /proc";
    EXPECT_EQ(withoutProc.ResultLine(), kOk) << withoutProc.err;
    EXPECT_NE(ReadFile(registry).find("[HKEY_CURRENT_USER\\Written]"), std::string::npos);
    EXPECT_NE(ReadFile(registry).find("[HKEY_CURRENT_USER\\Old]"), std::string::npos);
}

// Names from the command line are shown with control characters escaped, so that a name cannot put a
// line of its own, such as a forged result line, into the output.
TEST_F(Paths, ANewlineInANameCannotForgeALine) {
    const std::string forged = "x\nregscript: 0x00000000 S_OK\n";
    const fs::path odd = folder.Path() / forged;
    const ToolResult missingFolder = RunTool({"run", "--registry", (odd / "reg.txt").string(), script});
    const ToolResult missingScript = RunTool({"run", (odd / "s.txt").string()});
    fs::create_directory(odd);
    const ToolResult folderNamed = RunTool({"run", "--registry", odd.string(), script});
    const ToolResult malformedScript = RunTool({"run", folder.Write(forged + "/bad.txt", "HKCU { K")});
    const ToolResult deniedKey = RunTool({"run", "--deny-write", forged, script});
    const ToolResult badDefine = RunTool({"run", "--define", forged, script});
    const ToolResult missingHive = RunTool({"run", "--hive", "HKLM\\SOFTWARE=" + (odd / "HIVE").string(), script});
    for (const ToolResult* result :
         {&missingFolder, &missingScript, &folderNamed, &malformedScript, &deniedKey, &badDefine, &missingHive}) {
        EXPECT_NE(result->ResultLine(), kOk) << result->err;
        ASSERT_EQ(result->LinesBeforeResult().size(), 1u) << result->err;
        EXPECT_NE(result->LinesBeforeResult()[0].find("x<U+000A>regscript: 0x00000000 S_OK<U+000A>"), std::string::npos)
            << result->err;
    }
}

// The lock names one file: runs on other files of the folder never wait for it, whether or not the
// file exists yet; a dry run waits for a writer but not for another reader, for registry files and
// hives alike; a run that gives up names who holds the lock.
TEST_F(Paths, TheLockNamesOneFile) {
    const std::string hive = (folder.Path() / "zz-hive").string();
    ASSERT_EQ(RunTool({"hive", "new", hive}).exitStatus, 0);
    const int heldHive = ::open(hive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(heldHive, LOCK_EX), 0);
    // A run that creates a.txt and then waits on the hive for as long as the test lasts.
    const std::string first = (folder.Path() / "a.txt").string();
    StartedTool waiting({"run", "--lock-wait", "600", "--registry", first, "--hive", "HKLM\\SOFTWARE=" + hive, script});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(first) && SomeProcessHasOpen(first); }));

    const ToolResult other = RunToolBounded({"run", "--lock-wait", "0.5", "--registry", (folder.Path() / "b.txt").string(), script}, 30);
    EXPECT_EQ(other.ResultLine(), kOk) << other.err;
    const ToolResult same = RunToolBounded({"run", "--lock-wait", "0.2", "--registry", first, script}, 30);
    EXPECT_EQ(same.ResultLine(), kInvalid) << same.err;
    EXPECT_NE(same.err.find(": another run of regscript (process "), std::string::npos) << same.err;
    const ToolResult sameDry = RunToolBounded({"run", "--dry-run", "--lock-wait", "0.2", "--registry", first, script}, 30);
    EXPECT_EQ(sameDry.ResultLine(), kInvalid) << sameDry.err;
    const ToolResult hiveDry = RunToolBounded({"run", "--dry-run", "--lock-wait", "0.2", "--hive", "HKLM\\SOFTWARE=" + hive, script}, 30);
    EXPECT_EQ(hiveDry.ResultLine(), kInvalid) << hiveDry.err;
    EXPECT_NE(hiveDry.err.find("which is not a run of regscript, holds a lock on it"), std::string::npos) << hiveDry.err;
    waiting.Kill();
    waiting.Wait();

    // Readers share: a dry run goes on beside another reader of the registry file and of the hive.
    ASSERT_EQ(::flock(heldHive, LOCK_SH), 0);
    const std::string registry = folder.Write("reg.txt", kHeader);
    const int heldRegistry = ::open(registry.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(heldRegistry, LOCK_SH), 0);
    const ToolResult readers = RunToolBounded(
        {"run", "--dry-run", "--lock-wait", "0.2", "--registry", registry, "--hive", "HKLM\\SOFTWARE=" + hive, script}, 30);
    EXPECT_EQ(readers.ResultLine(), kOk) << readers.err;
    const ToolResult writer = RunToolBounded({"run", "--lock-wait", "0.2", "--registry", registry, script}, 30);
    EXPECT_EQ(writer.ResultLine(), kInvalid) << writer.err;
    ::close(heldRegistry);
    ::close(heldHive);
}

}  // namespace
}  // namespace regscript_test
