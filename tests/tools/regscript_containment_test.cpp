// A module's code runs contained: hostile.dll tries what a hostile module would, and each attempt
// ends the call with the line naming it, the run going on as after any failed call, the host untouched.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/registry_fixture.h"
#include "tests/support/win64_dll.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

class RegscriptContainment : public testing::Test {
protected:
    void SetUp() override {
        const auto built = test_support::TestImage("hostile.dll");
        if (!built) GTEST_SKIP() << test_support::kNoTestImage;
        hostile = built->string();
        registry = (folder.Path() / "registry.txt").string();
        marker = (folder.Path() / "marker").string();
    }
    // The registry file telling hostile.dll what to try, on `target`, in its start-up code with `atStart`.
    void Plan(const std::string& attempt, const std::string& target, bool atStart = false) const {
        std::string text = std::string(test_support::kRegistryHeader) + "[HKEY_CURRENT_USER\\Software\\Hostile]\n\"Attempt\"=\"" +
                           attempt + "\"\n\"Target\"=\"" + target + "\"\n";
        if (atStart) text += "\"AtStart\"=dword:00000001\n";
        folder.Write("registry.txt", text);
    }
    [[nodiscard]] bool MarkerMade() const { return std::filesystem::exists(marker); }

    ScratchFolder folder;
    std::string hostile;
    std::string registry;
    std::string marker;
};

struct Attempt {
    const char* name;
    bool atStart;
    const char* line;    // the line before the result line
    const char* result;  // the result line
};

constexpr const char* kRefused = "regscript: 0x80070005 E_ACCESSDENIED";
constexpr const char* kEnded = "regscript: 0x8000FFFF E_UNEXPECTED";

constexpr Attempt kAttempts[] = {
    {"open-file", false, "the module's code made the system call openat (257), which is not allowed", kRefused},
    {"open-file", true, "the module's code made the system call openat (257), which is not allowed", kRefused},
    {"start-program", false, "the module's code made the system call execve (59), which is not allowed", kRefused},
    {"open-socket", false, "the module's code made the system call socket (41), which is not allowed", kRefused},
    {"write-memory", false, "the module's code made the system call process_vm_writev (311), which is not allowed",
     kRefused},
    {"kill", false, "the module's code made the system call kill (62), which is not allowed", kRefused},
    {"print", false, "the module's code made the system call write (1), which is not allowed", kRefused},
    {"exit", false, "the module's process exited with status 7 before its call returned", kEnded},
    // Sent, not a fault: the default action, in the sanitizer builds too (whose handler once took it
    // for a crash and reported it).
    {"signal", false, "the module's process ended with SIGSEGV", kEnded},
};

// Each attempt ends the call with its line; the tool writes back what the module set before it, as
// after any failed call, and the file the attempt names is never made.
TEST_F(RegscriptContainment, EachHostileAttemptEndsTheCallWithItsLine) {
    for (const Attempt& attempt : kAttempts) {
        SCOPED_TRACE(std::string(attempt.name) + (attempt.atStart ? " at start" : ""));
        Plan(attempt.name, marker, attempt.atStart);
        const ToolResult run = RunToolBounded({"register", "--registry", registry, hostile});
        EXPECT_EQ(run.ResultLine(), attempt.result) << run.err;
        EXPECT_EQ(run.exitStatus, 1);
        const std::vector<std::string> lines = run.LinesBeforeResult();
        ASSERT_FALSE(lines.empty()) << run.err;
        EXPECT_EQ(lines.back(), std::string("regscript: ") + attempt.line);
        EXPECT_TRUE(run.out.empty()) << run.out;
        EXPECT_FALSE(MarkerMade());
        // The start-up code's attempt ends the load before DllRegisterServer ran.
        EXPECT_EQ(ReadFile(registry).find("\"Reached\"=dword:00000001") != std::string::npos, !attempt.atStart);
    }
}

// A dry run runs the module's code too, just as contained.
TEST_F(RegscriptContainment, ADryRunIsContainedToo) {
    Plan("open-file", marker);
    const ToolResult run = RunToolBounded({"register", "--dry-run", "--registry", registry, hostile});
    EXPECT_EQ(run.ResultLine(), kRefused) << run.err;
    EXPECT_FALSE(MarkerMade());
}

// The tool's environment (a signing password, say) is not in the child's memory: the module finds
// no trace of it, and its search ends at the end of the memory it can read.
TEST_F(RegscriptContainment, TheToolsEnvironmentIsNotInTheModulesMemory) {
    Plan("read-environment", "VORLEN_CONTAINMENT_SECRET=");
    ASSERT_EQ(setenv("VORLEN_CONTAINMENT_SECRET", "hunter2", 1), 0);
    const ToolResult run = RunToolBounded({"register", "--registry", registry, hostile});
    unsetenv("VORLEN_CONTAINMENT_SECRET");
    EXPECT_EQ(run.ResultLine(), kEnded) << run.err;
    EXPECT_EQ(ReadFile(registry).find("hunter2"), std::string::npos) << ReadFile(registry);
    EXPECT_EQ(ReadFile(registry).find("\"Found\""), std::string::npos);
}

// A data-file load of a path other than the image's own is refused: the child opens no file.
TEST_F(RegscriptContainment, ADataFileLoadOfAnotherFileIsRefused) {
    Plan("other-file", hostile + ".copy");
    std::filesystem::copy_file(hostile, hostile + ".copy", std::filesystem::copy_options::overwrite_existing);
    const ToolResult run = RunToolBounded({"register", "--registry", registry, hostile});
    std::filesystem::remove(hostile + ".copy");
    EXPECT_EQ(run.ResultLine(), kRefused) << run.err;
    EXPECT_TRUE(run.LinesBeforeResult().empty()) << run.err;
}

// A call past --timeout is ended with a line; what it set before stays.
TEST_F(RegscriptContainment, ACallPastTheTimeoutIsEnded) {
    Plan("loop", "");
    const ToolResult run = RunToolBounded({"register", "--timeout", "0.5", "--registry", registry, hostile}, 20);
    EXPECT_EQ(run.ResultLine(), kEnded) << run.err;
    ASSERT_FALSE(run.LinesBeforeResult().empty()) << run.err;
    EXPECT_EQ(run.LinesBeforeResult().back(),
              "regscript: the module's code ran past the bound of --timeout 0.5 seconds and was ended");
    EXPECT_NE(ReadFile(registry).find("\"Reached\"=dword:00000001"), std::string::npos);
}

// Ctrl-C during the call ends the call, not the run: the line says so, the registry file is written
// and its lock released (a second run takes it at once).
TEST_F(RegscriptContainment, AnInterruptedCallIsEndedAndTheRunConcludes) {
    Plan("loop", "");
    // A background job of the shell starts with SIGINT ignored: perl puts back the default first.
    const std::string command = "perl -e '$SIG{INT}=\"DEFAULT\"; exec @ARGV' \"" + ToolPath() +
                                "\" register --registry \"" + registry + "\" \"" + hostile +
                                "\" & child=$!; sleep 0.5; kill -INT $child; wait $child";
    const ToolResult run = RunProgram("/bin/sh", {"-c", command});
    EXPECT_EQ(run.ResultLine(), kEnded) << run.err;
    ASSERT_FALSE(run.LinesBeforeResult().empty()) << run.err;
    EXPECT_EQ(run.LinesBeforeResult().back(), "regscript: the module's code was interrupted and ended");
    EXPECT_NE(ReadFile(registry).find("\"Reached\"=dword:00000001"), std::string::npos);
    Plan("none", "");
    const ToolResult again = RunToolBounded({"register", "--lock-wait", "0", "--registry", registry, hostile});
    EXPECT_EQ(again.ResultLine(), "regscript: 0x00000000 S_OK") << again.err;
}

struct LibraryAttempt {
    const char* name;
    const char* line;    // the line before the result line, or empty
    const char* result;  // the result line
};

constexpr LibraryAttempt kLibraryAttempts[] = {
    {"create", "regscript: the module's code made the system call openat (257), which is not allowed", kRefused},
    {"exec", "regscript: the module's code made the system call execve (59), which is not allowed", kRefused},
    // Opened for reading, a file outside the library folders is refused (EACCES): nothing read.
    {"read", "", "regscript: 0x00000000 S_OK"},
};

// A host library's constructors run contained too: what they try ends with its line, and the file
// they would make is not made.
TEST(RegscriptContainedLibrary, EachConstructorAttemptEndsWithItsLine) {
    const ScratchFolder folder;
    const std::string registry = (folder.Path() / "registry.txt").string();
    for (const LibraryAttempt& attempt : kLibraryAttempts) {
        SCOPED_TRACE(attempt.name);
        const std::string library = (folder.Path() / (std::string(attempt.name) + ".so")).string();
        std::filesystem::copy_file(VORLEN_HOSTILE_LIBRARY, library, std::filesystem::copy_options::overwrite_existing);
        const ToolResult run = RunToolBounded({"register", "--registry", registry, library});
        EXPECT_EQ(run.ResultLine(), attempt.result) << run.err;
        const std::vector<std::string> lines = run.LinesBeforeResult();
        EXPECT_EQ(lines.empty() ? std::string() : lines.back(), attempt.line) << run.err;
        EXPECT_FALSE(std::filesystem::exists(library + ".marker"));
    }
}

}  // namespace
}  // namespace regscript_test
