// regscript and its registry file: concurrent runs, kills, links, unchanged runs, failed writes, limits.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stores/new_file.h"
#include "tests/support/registry_fixture.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = test_support::kRegistryHeader;
const std::string kOk = "regscript: 0x00000000 S_OK";

// The folder's entries other than `kept`: what a run may have left behind.
std::vector<std::string> Leftovers(const fs::path& folder, const std::vector<std::string>& kept) {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
        bool known = false;
        for (const auto& name : kept) known = known || entry.path().filename() == name;
        if (!known) left.push_back(entry.path().filename().string());
    }
    return left;
}

class RegistryFile : public test_support::FreshRegistryTest<> {
protected:
    const ScratchFolder folder;
    const std::string registry = (folder.Path() / "reg.txt").string();
};

// Each of twenty processes adds its own key at once, then each removes its own: every change stays.
TEST_F(RegistryFile, ConcurrentRunsKeepEveryChange) {
    const std::string add = folder.Write("add.txt", "HKCU { NoRemove Conc { ForceRemove K%N% { val A = s '%N%' } } }");
    const std::string remove = folder.Write("remove.txt", "HKCU { NoRemove Conc { Delete K%N% } }");
    constexpr int kRuns = 20;
    auto runAll = [&](const std::string& script, int from) {
        std::vector<std::unique_ptr<StartedTool>> runs;
        for (int i = from; i < kRuns; ++i) {
            runs.push_back(std::make_unique<StartedTool>(std::vector<std::string>{
                "run", "--registry", registry, "--define", "N=" + std::to_string(i), script}));
        }
        for (auto& run : runs) EXPECT_EQ(run->Wait(), 0);
    };

    runAll(add, 0);
    std::string all = kHeader + "[HKEY_CURRENT_USER\\Conc]\n";
    for (int i = 0; i < kRuns; ++i) all += "[HKEY_CURRENT_USER\\Conc\\K" + std::to_string(i) + "]\n\"A\"=\"" + std::to_string(i) + "\"\n";
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(all));

    runAll(remove, kRuns / 2);
    std::string half = kHeader + "[HKEY_CURRENT_USER\\Conc]\n";
    for (int i = 0; i < kRuns / 2; ++i) half += "[HKEY_CURRENT_USER\\Conc\\K" + std::to_string(i) + "]\n\"A\"=\"" + std::to_string(i) + "\"\n";
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(half));
    EXPECT_EQ(Leftovers(folder.Path(), {"reg.txt", "add.txt", "remove.txt"}), std::vector<std::string>{});
}

// Runs killed at random points of a run over a large file, writing included, leave either the old
// file or the new one, whole; the next run finishes the change and leaves no temporary file.
TEST_F(RegistryFile, KilledRunsLeaveOneWholeFileAndNoTemporaries) {
    std::string big = kHeader;
    for (int i = 0; i < 40000; ++i) {
        big += "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\S" + std::to_string(i) + "]\n\"ImagePath\"=\"C:\\\\drivers\\\\s" +
               std::to_string(i) + ".sys\"\n\"Start\"=dword:00000003\n\n";
    }
    folder.Write("reg.txt", big);
    const std::string script = folder.Write("s.txt", "HKLM { SYSTEM { Services { Added { val V = d '1' } } } }");
    const std::string before = Canonical(big);
    const std::string after = Canonical(big + "[HKEY_LOCAL_MACHINE\\SYSTEM\\Services\\Added]\n\"V\"=dword:00000001\n");
    // How long a whole run takes here, to spread the kills over it.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunTool({"run", "--dry-run", "--registry", registry, script}).exitStatus, 0);
    const auto runTime = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);

    std::mt19937 random(13);
    for (int kill = 0; kill < 8; ++kill) {
        if (kill % 2 == 0) folder.Write("reg.txt", big);  // some kills before the first write, some after
        StartedTool run({"run", "--registry", registry, script});
        std::this_thread::sleep_for(std::chrono::microseconds(random() % (runTime.count() * 3 / 2 + 1)));
        run.Kill();
        run.Wait();
        const std::string left = Canonical(ReadFile(registry));
        EXPECT_TRUE(left == before || left == after) << "kill " << kill << " left a file of " << left.size() << " bytes";
    }
    // A temporary file of a run killed between naming its file and the rename.
    folder.Write(regscript::TemporaryPrefix("reg.txt") + "Ab3dE9", big.substr(0, 1000));
    const ToolResult last = RunTool({"run", "--registry", registry, script});
    EXPECT_EQ(last.ResultLine(), kOk) << last.err;
    EXPECT_EQ(Canonical(ReadFile(registry)), after);
    EXPECT_EQ(Leftovers(folder.Path(), {"reg.txt", "s.txt"}), std::vector<std::string>{});
}

// A run whose registry ends as it began leaves the file as it was, byte for byte: comments, line
// ends and the encoding; so does a run that changes and then restores a value.
TEST_F(RegistryFile, UnchangedRunKeepsTheBytes) {
    std::string utf16 = "\xFF\xFE";
    for (const char c : kHeader + "[HKEY_CURRENT_USER\\K]\r\n\"A\"=\"1\"\r\n") {
        utf16 += c;
        utf16 += '\0';
    }
    const std::string files[] = {
        kHeader + "; kept\r\n[HKCU\\K]\r\n\"A\" = \"1\"\r\n\r\n\r\n",
        utf16,
    };
    const std::string scripts[] = {
        "HKCU { K { val A = s '1' } }",
        "HKCU { K { val A = s '1' } Gone { } } HKCU { Delete Gone }",
    };
    for (const std::string& file : files) {
        for (const std::string& text : scripts) {
            folder.Write("reg.txt", file);
            const std::string script = folder.Write("s.txt", text);
            const ToolResult result = RunTool({"run", "--registry", registry, script});
            EXPECT_EQ(result.ResultLine(), kOk) << result.err;
            EXPECT_EQ(ReadFile(registry), file) << text;
        }
    }
    // Nor is a missing file created by a run that leaves the registry empty.
    const std::string missing = (folder.Path() / "missing.txt").string();
    EXPECT_EQ(RunTool({"run", "--registry", missing, folder.Write("e.txt", "HKCU { }")}).exitStatus, 0);
    EXPECT_FALSE(fs::exists(missing));
}

// Through a symbolic link the target is replaced and keeps its permissions; the link stays a link.
TEST_F(RegistryFile, SymbolicLinkKeepsPointingAtTheReplacedTarget) {
    fs::create_directory(folder.Path() / "real");
    const std::string target = folder.Write("real/target.txt", kHeader + "[HKEY_CURRENT_USER\\Old]\n");
    ::chmod(target.c_str(), 0640);
    fs::create_symlink("real/target.txt", folder.Path() / "link.txt");
    fs::create_symlink("link.txt", folder.Path() / "link2.txt");
    const std::string script = folder.Write("s.txt", "HKCU { New }");

    const ToolResult result = RunTool({"run", "--registry", (folder.Path() / "link2.txt").string(), script});

    EXPECT_EQ(result.ResultLine(), kOk) << result.err;
    EXPECT_TRUE(fs::is_symlink(folder.Path() / "link.txt"));
    EXPECT_TRUE(fs::is_symlink(folder.Path() / "link2.txt"));
    EXPECT_EQ(Canonical(ReadFile(target)), Canonical(kHeader + "[HKEY_CURRENT_USER\\New]\n[HKEY_CURRENT_USER\\Old]\n"));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(Leftovers(folder.Path() / "real", {"target.txt"}), std::vector<std::string>{});
}

// Failures to keep the run's registry say so in the line before the result, exit status 2, and leave
// the file as it was: a file with a second hard link, a write the file-size limit stops, a lock held
// elsewhere.
TEST_F(RegistryFile, FailedWriteBackSaysSoBeforeTheResult) {
    const std::string original = kHeader + "[HKEY_CURRENT_USER\\Old]\n";
    const std::string script = folder.Write("s.txt", "HKCU { New { val V = s '" + std::string(3000, 'x') + "' } }");

    folder.Write("reg.txt", original);
    fs::create_hard_link(registry, folder.Path() / "other.txt");
    const ToolResult linked = RunTool({"run", "--registry", registry, script});
    EXPECT_EQ(linked.exitStatus, 2);
    EXPECT_NE(linked.LinesBeforeResult().back().find("2 hard links"), std::string::npos) << linked.err;
    EXPECT_EQ(linked.ResultLine(), "regscript: 0x80004005 E_FAIL");
    EXPECT_EQ(ReadFile(registry), original);
    EXPECT_EQ(ReadFile(folder.Path() / "other.txt"), original);
    fs::remove(folder.Path() / "other.txt");

    // Files of at most 1 KiB: the new file's write fails as on a full disk.
    const ToolResult limited = RunProgram(
        "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$@\"", "sh", ToolPath(), "run", "--registry", registry, script});
    EXPECT_EQ(limited.exitStatus, 2);
    EXPECT_NE(limited.LinesBeforeResult().back().find("cannot write"), std::string::npos) << limited.err;
    EXPECT_NE(limited.err.find("0x00000000 S_OK, but"), std::string::npos) << limited.err;
    EXPECT_EQ(ReadFile(registry), original);

    const int held = ::open(registry.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    const ToolResult locked = RunTool({"run", "--lock-wait", "0.2", "--registry", registry, script});
    ::close(held);
    EXPECT_EQ(locked.exitStatus, 2);
    EXPECT_EQ(locked.LinesBeforeResult().back(),
              "regscript: " + registry + ": process " + std::to_string(::getpid()) +
                  " (regscript_tests), which is not a run of regscript, holds a lock on it; gave up after 0.2 s");
    EXPECT_EQ(locked.ResultLine(), "regscript: 0x80070057 E_INVALIDARG");
    EXPECT_EQ(ReadFile(registry), original);
    EXPECT_EQ(Leftovers(folder.Path(), {"reg.txt", "s.txt"}), std::vector<std::string>{});
}

std::string Utf16File(const std::u16string& text) {
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

struct NameCase {
    const char* what;
    std::u16string script;
    std::string shown;  // how the refusal names it
};

// A name that a registry file cannot hold as it stands refuses the run before the file is touched,
// naming the name; --diff prints nothing then. Nothing is renamed, and no two names are merged.
TEST_F(RegistryFile, NamesTheFileCannotHoldAreRefused) {
    const NameCase rows[] = {
        {"line feed in a key name", u"HKCU { 'a\nb' { } }", "the key HKEY_CURRENT_USER\\a<U+000A>b holds a line break"},
        {"carriage return in a value name", u"HKCU { K { val 'x\ry' = s '1' } }",
         "the value \"x<U+000D>y\" of HKEY_CURRENT_USER\\K holds a line break"},
        {"unpaired surrogate in a key name", u"HKCU { 'a\xD800' { } }",
         "the key HKEY_CURRENT_USER\\a<U+D800> holds an unpaired surrogate"},
        // Both would be written as one U+FFFD name and merged on reading.
        {"keys differing only in unpaired surrogates", u"HKCU { 'p\xDC01' { } 'p\xDC02' { } }",
         "the key HKEY_CURRENT_USER\\p<U+DC01> holds an unpaired surrogate"},
        {"unpaired surrogate in a value name", u"HKCU { K { val '\xDBFF' = d '1' } }",
         "the value \"<U+DBFF>\" of HKEY_CURRENT_USER\\K holds an unpaired surrogate"},
    };
    const std::string original = kHeader + "[HKEY_CURRENT_USER\\Old]\n\"A\"=\"1\"\n";
    for (const NameCase& row : rows) {
        SCOPED_TRACE(row.what);
        folder.Write("reg.txt", original);
        const std::string script = folder.Write("s.txt", Utf16File(row.script));
        for (const bool dryRun : {false, true}) {
            std::vector<std::string> arguments{"run", "--diff", "--registry", registry, script};
            if (dryRun) arguments.insert(arguments.begin() + 1, "--dry-run");
            const ToolResult result = RunTool(arguments);
            EXPECT_EQ(result.exitStatus, 2);
            ASSERT_FALSE(result.LinesBeforeResult().empty()) << result.err;
            EXPECT_EQ(result.LinesBeforeResult().back(), "regscript: " + row.shown + ", which a registry file cannot hold");
            EXPECT_EQ(result.ResultLine(), "regscript: 0x80004005 E_FAIL");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(ReadFile(registry), original);
        }
    }
}

// A UTF-16 file can hold an unpaired surrogate. It is read back with the name as it is: a run that
// leaves it is refused unless it changes nothing, and unregistering the key removes it.
TEST_F(RegistryFile, UnpairedSurrogateInAUtf16FileIsKeptOrRemovedNeverRenamed) {
    const std::string file = Utf16File(u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\S\xD800]\r\n"
                                       u"\"V\"=dword:00000001\r\n\r\n[HKEY_CURRENT_USER\\S\xFFFD]\r\n\r\n");
    folder.Write("reg.txt", file);
    const std::string unchanged = folder.Write("same.txt", Utf16File(u"HKCU { 'S\xD800' { val V = d '1' } }"));
    const std::string adds = folder.Write("add.txt", "HKCU { Other }");
    const std::string removes = folder.Write("remove.txt", Utf16File(u"HKCU { 'S\xD800' { val V = d '1' } }"));

    const ToolResult same = RunTool({"run", "--registry", registry, unchanged});
    EXPECT_EQ(same.ResultLine(), kOk) << same.err;
    EXPECT_EQ(ReadFile(registry), file);

    const ToolResult added = RunTool({"run", "--registry", registry, adds});
    EXPECT_EQ(added.exitStatus, 2);
    EXPECT_NE(added.err.find("HKEY_CURRENT_USER\\S<U+D800> holds an unpaired surrogate"), std::string::npos)
        << added.err;
    EXPECT_EQ(added.ResultLine(), "regscript: 0x80004005 E_FAIL");
    EXPECT_EQ(ReadFile(registry), file);

    const ToolResult removed = RunTool({"run", "--unregister", "--registry", registry, removes});
    EXPECT_EQ(removed.ResultLine(), kOk) << removed.err;
    // The key with U+FFFD, a name of its own, stays.
    EXPECT_EQ(ReadFile(registry), kHeader + "[HKEY_CURRENT_USER\\S\xEF\xBF\xBD]\n\n");
}

// Registry files and scripts over the size limit, and endless input, are refused before reading.
TEST_F(RegistryFile, OversizedAndEndlessInputIsRefused) {
    const std::string huge = (folder.Path() / "huge.txt").string();
    {
        const int file = ::open(huge.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::ftruncate(file, off_t{513} << 20), 0);  // sparse: takes no room
        ::close(file);
    }
    const std::string script = folder.Write("s.txt", "HKCU { K }");
    const std::vector<std::vector<std::string>> rows = {
        {"run", "--registry", huge, script},
        {"run", "--dry-run", "--registry", huge, script},
        {"run", huge},
        {"run", "--registry", "/dev/zero", script},
        {"run", "/dev/zero"},
    };
    for (const auto& arguments : rows) {
        const ToolResult result = RunTool(arguments);
        EXPECT_EQ(result.exitStatus, 2) << arguments[arguments.size() - 2];
        const std::string message = result.LinesBeforeResult().empty() ? "" : result.LinesBeforeResult().back();
        EXPECT_TRUE(message.find("larger than 512 MiB") != std::string::npos ||
                    message.find("not a regular file") != std::string::npos)
            << result.err;
    }
    EXPECT_EQ(fs::file_size(huge), std::uintmax_t{513} << 20);
}

}  // namespace
}  // namespace regscript_test
