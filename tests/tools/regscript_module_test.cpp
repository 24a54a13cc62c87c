// regscript register, unregister, message and resources, for the host library and the win64 DLL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/win64_dll.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

// Runs the tool on a module and checks its result line, exit status, error text and registry
// output. The parameterized tests put the host library and the DLL through the same bodies, with
// AsOptions and RegisteredPath covering the difference in which path gets registered. State passes
// from one run to the next through a registry file in a scratch folder; tests without such a file
// apply the printed changes to an empty registry instead. Both fixtures reset the host registry
// around each test. The remaining tests feed the tool files it must refuse, and compare the
// wording as well as the code.
const std::string kHeader = test_support::kRegistryHeader;
const std::string kSystemLog = test_support::kEventLogSystem;
const std::string kSourceKey = test_support::kSourceKey;
// This path is only recorded in the registry, through --as. The DLL itself is loaded from the
// row's own path, so nothing has to exist here.
const std::string kWindowsPath = "C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll";

// The registry after registering the event source with both message files at `path`.
std::string Registered(const std::string& path) { return kHeader + test_support::RegisteredSource(path); }

// The event log's own keys, as they are left after unregistering.
const std::string kEventLogOnly = kHeader + "[" + kSystemLog + "]\n";

// One row of the parameterized tests. The name does double duty: it becomes the test name's
// suffix, and IsHostLibrary compares it to choose the expected path.
struct Module {
    const char* name;
    std::string path;  // empty: not available in this build
};

// Test names and failure messages show the row by its name.
void PrintTo(const Module& row, std::ostream* out) { *out << row.name; }

// The host library row exists only in builds that define its macro, while the DLL row is present
// in every build.
std::vector<Module> Modules() {
    std::vector<Module> modules;
#ifdef VORLEN_HOST_LIBRARY
    modules.push_back({"HostLibrary", VORLEN_HOST_LIBRARY});
#endif
    const auto dll = test_support::Win64Dll();
    // A missing DLL still gets a row, with an empty path, so its tests are reported as skipped
    // instead of disappearing from the run.
    modules.push_back({"Win64Dll", dll ? dll->string() : ""});
    return modules;
}

class ModuleCommands : public testing::TestWithParam<Module> {
protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, so the bodies can rely
        // on a path that is not empty. TearDown runs even then.
        if (GetParam().path.empty()) {
            GTEST_SKIP() << "no " << GetParam().name << " (" << test_support::kNoWin64Dll << ")";
        }
        host::ResetRegistry();
    }
    void TearDown() override {
        host::ResetRegistry();
        // The count is taken after the reset, so a key handle that a test left open in this
        // process fails that test.
        EXPECT_EQ(host::OpenHandleCount(), 0u);
    }
    // Renaming the row in Modules without changing this literal would send the host library down
    // the DLL's branch, where --as is refused.
    [[nodiscard]] bool IsHostLibrary() const { return std::string(GetParam().name) == "HostLibrary"; }
    // The path the module registers: the host library its own, the DLL the Windows path given with --as.
    [[nodiscard]] std::vector<std::string> AsOptions() const {
        return IsHostLibrary() ? std::vector<std::string>{} : std::vector<std::string>{"--as", kWindowsPath};
    }
    [[nodiscard]] std::string RegisteredPath() const { return IsHostLibrary() ? GetParam().path : kWindowsPath; }
};

// Four runs share one registry file: register, register again, unregister, unregister again. Each
// run starts from what the previous one wrote, so their order matters.
TEST_P(ModuleCommands, RegisterThenUnregister) {
    const ScratchFolder folder;
    const std::string registry = (folder.Path() / "registry.txt").string();
    std::vector<std::string> registerArguments{"register", "--registry", registry, "--diff"};
    const auto as = AsOptions();
    // The options go in before the module path, which stays the last argument.
    registerArguments.insert(registerArguments.end(), as.begin(), as.end());
    registerArguments.push_back(GetParam().path);

    const ToolResult registered = RunTool(registerArguments);
    EXPECT_EQ(registered.ResultLine(), "regscript: 0x00000000 S_OK") << registered.err;
    EXPECT_EQ(registered.exitStatus, 0);
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(Registered(RegisteredPath())));
    // The changes are the registry file a Windows machine imports to the same effect.
    EXPECT_EQ(Applied("", registered.out), Canonical(Registered(RegisteredPath()))) << registered.out;

    // Registering again leaves one source key with the same four values.
    EXPECT_EQ(RunTool(registerArguments).exitStatus, 0);
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(Registered(RegisteredPath())));

    std::vector<std::string> unregisterArguments{"unregister", "--registry", registry, "--diff"};
    // Unregistering gets the same --as path as registering did.
    unregisterArguments.insert(unregisterArguments.end(), as.begin(), as.end());
    unregisterArguments.push_back(GetParam().path);
    const ToolResult unregistered = RunTool(unregisterArguments);
    EXPECT_EQ(unregistered.ResultLine(), "regscript: 0x00000000 S_OK") << unregistered.err;
    // Only the source key goes away; the System log key above it, which registering had created
    // along with it, stays behind.
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(kEventLogOnly));
    // A minus sign after the opening bracket is how a registry file deletes a whole key, so the
    // printed changes remove the source when imported.
    EXPECT_NE(unregistered.out.find("[-" + kSourceKey + "]"), std::string::npos) << unregistered.out;

    // Unregistering what is not registered succeeds.
    EXPECT_EQ(RunTool(unregisterArguments).ResultLine(), "regscript: 0x00000000 S_OK");
}

TEST_P(ModuleCommands, RegisteringWithoutWriteAccessIsDeniedAndCreatesNothing) {
    const ScratchFolder folder;
    // The log key exists from the start, so the file can be compared unchanged afterwards: a
    // partly written source key would show up as a difference.
    const std::string registry = folder.Write("registry.txt", kEventLogOnly);
    std::vector<std::string> arguments{"register", "--registry", registry, "--deny-write",
                                       "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog"};
    const auto as = AsOptions();
    arguments.insert(arguments.end(), as.begin(), as.end());
    arguments.push_back(GetParam().path);

    const ToolResult result = RunTool(arguments);

    // The Win32 error 5 wrapped as an HRESULT: 0x80070000 plus 5 gives 0x80070005. The line before
    // the result shows the same error in its plain form.
    EXPECT_EQ(result.ResultLine(), "regscript: 0x80070005 E_ACCESSDENIED") << result.err;
    EXPECT_EQ(result.exitStatus, 1);
    // The line before the result names the module and the call that was refused.
    ASSERT_FALSE(result.LinesBeforeResult().empty()) << result.err;
    // The last line before the result is taken, so other lines may come ahead of it. The assertion
    // above is needed because back() on an empty vector is undefined.
    const std::string line = result.LinesBeforeResult().back();
    // rfind with position 0 matches only at the start of the line. The text stops at "Reg", which
    // leaves open which registry function was refused.
    EXPECT_EQ(line.rfind("regscript: registering " + GetParam().path + " failed at Reg", 0), 0u) << line;
    EXPECT_TRUE(line.ends_with("-> 5 (ERROR_ACCESS_DENIED)")) << line;
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(kEventLogOnly));
}

TEST_P(ModuleCommands, MessagesAsTheEventViewerShowsThem) {
    const std::string& module = GetParam().path;
    const ToolResult category = RunTool({"message", module, "2"});
    EXPECT_EQ(category.out, "Configuration Files\n");
    EXPECT_EQ(category.ResultLine(), "regscript: 0x00000000 S_OK") << category.err;

    // The id may be given in hexadecimal: 0x12 is message 18, whose text is its first insertion
    // string. The second string has no place in it and is ignored.
    const ToolResult event = RunTool({"message", module, "0x12", "disk full on C:", "unused"});
    EXPECT_EQ(event.out, "disk full on C:\n");
    EXPECT_EQ(event.exitStatus, 0);

    // Without an insertion string the template shows as it is written.
    EXPECT_EQ(RunTool({"message", module, "16"}).out, "%1\n");

    // Ids with no message, among them 15, directly below the 16 that was just shown. The error
    // line must repeat the id as typed, and nothing may reach standard output.
    for (const std::string id : {"4", "15", "21"}) {
        const ToolResult missing = RunTool({"message", module, id});
        // 0x13D is 317, the Win32 code for a message id that is not found, wrapped as an HRESULT.
        EXPECT_EQ(missing.ResultLine(), "regscript: 0x8007013D ERROR_MR_MID_NOT_FOUND") << id << missing.err;
        ASSERT_EQ(missing.LinesBeforeResult().size(), 1u) << missing.err;
        EXPECT_EQ(missing.LinesBeforeResult()[0].rfind("regscript: " + module + " has no message " + id + " (0x", 0), 0u)
            << missing.err;
        EXPECT_EQ(missing.exitStatus, 1);
        EXPECT_EQ(missing.out, "");
    }
}

TEST_P(ModuleCommands, ResourcesListTypeNameLanguageAndSize) {
    const ToolResult result = RunTool({"resources", GetParam().path});
    EXPECT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
    // Rebuilds a line of the listing with the tool's column widths, so a change to the tool's
    // layout must be made here too. With values that fit their columns a line is
    // 20+1+24+1+8+1+10+1 = 66 characters, well inside the buffer.
    auto row = [](const char* type, const char* name, const char* language, const char* size) {
        char line[128];
        std::snprintf(line, sizeof line, "%-20s %-24s %8s %10s\n", type, name, language, size);
        return std::string(line);
    };
    // Language 1033 is US English. The sizes are exact byte counts, so editing the message table
    // or the registration script can change them, and both modules must agree on them.
    EXPECT_NE(result.out.find(row("RT_MESSAGETABLE", "#1", "1033", "264")), std::string::npos) << result.out;
    EXPECT_NE(result.out.find(row("REGISTRY", "#101", "1033", "392")), std::string::npos) << result.out;
    // For these types only the name is looked for, so their sizes and languages may differ between
    // the modules.
    EXPECT_NE(result.out.find("RT_VERSION"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("RT_MANIFEST"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("TYPELIB"), std::string::npos) << result.out;
}

// The row's name becomes the end of the test name, as in RegisterThenUnregister/Win64Dll.
// GoogleTest requires such names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Modules, ModuleCommands, testing::ValuesIn(Modules()),
                         [](const testing::TestParamInfo<Module>& info) { return std::string(info.param.name); });

// Cases that need --as with paths of their own choosing, and so run on the DLL alone: the option
// is refused for a host library.
class ImageRegistration : public testing::Test {
protected:
    void SetUp() override {
        const auto dll = test_support::Win64Dll();
        if (!dll) {
            GTEST_SKIP() << test_support::kNoWin64Dll;
        }
        image = dll->string();
        host::ResetRegistry();
    }
    void TearDown() override {
        host::ResetRegistry();
        EXPECT_EQ(host::OpenHandleCount(), 0u);
    }
    std::string image;
};

// The apostrophe must come through as a single character, neither doubled nor taken as the end of
// the path.
TEST_F(ImageRegistration, ApostropheInThePathIsStoredOnce) {
    const std::string path = "C:\\Vorlen's tools\\VorlenEventLogMessages.dll";
    const ToolResult result = RunTool({"register", "--diff", "--as", path, image});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(Applied("", result.out), Canonical(Registered(path)));
}

TEST_F(ImageRegistration, ModulePathOf260UnitsIsRefusedBeforeTheScriptRuns) {
    // "C:\" is 3 characters and ".dll" is 4, so 252 letters make 259 in all and 253 make 260.
    // Windows' MAX_PATH of 260 counts the terminating null, which makes 259 the longest path that
    // fits.
    const std::string longest = "C:\\" + std::string(259 - 3 - 4, 'a') + ".dll";
    const std::string tooLong = "C:\\" + std::string(260 - 3 - 4, 'a') + ".dll";
    ASSERT_EQ(longest.size(), 259u);

    const ToolResult fits = RunTool({"register", "--diff", "--as", longest, image});
    // --trace is given so that the check below means something: had the script started, its key
    // opening would appear in the error output.
    const ToolResult refused = RunTool({"register", "--diff", "--trace", "--as", tooLong, image});

    EXPECT_EQ(fits.exitStatus, 0) << fits.err;
    EXPECT_EQ(Applied("", fits.out), Canonical(Registered(longest)));
    EXPECT_EQ(refused.ResultLine(), "regscript: 0x8007007A ERROR_INSUFFICIENT_BUFFER") << refused.err;
    EXPECT_EQ(refused.err.find("RegOpenKeyExW"), std::string::npos) << refused.err;
    // A refused run still prints the registry file header, with no changes under it.
    EXPECT_EQ(Canonical(refused.out), Canonical(kHeader));
}

TEST(RegscriptModules, FileThatIsNoImageIsRefusedByTheLoader) {
    const ScratchFolder folder;
    const std::string notImage = folder.Write("not-an-image.dll", "plain text, no headers");
    const ToolResult registered = RunTool({"register", notImage});
    EXPECT_EQ(registered.ResultLine(), "regscript: 0x800700C1 ERROR_BAD_EXE_FORMAT") << registered.err;
    EXPECT_EQ(registered.exitStatus, 1);
    EXPECT_EQ(RunTool({"resources", notImage}).ResultLine(), "regscript: 0x800700C1 ERROR_BAD_EXE_FORMAT");
}

// A module file that cannot be read: one line naming the file (once) and the reason, then the result.
TEST(RegscriptModules, AnUnreadableModuleIsNamedOnceWithTheReasonBeforeTheResult) {
    const ScratchFolder folder;
    const std::string text = folder.Write("notes.dll", "plain text, no headers");
    // The "MZ" signature marks this as an image, but 42 bytes are fewer than the 64 of a DOS
    // header. It therefore gets the "damaged" reason, where the plain text file gets "neither a PE
    // image nor a host library".
    const std::string cut = folder.Write("cut.dll", std::string("MZ") + std::string(40, '\0'));
    const std::string missing = (folder.Path() / "absent.dll").string();
    const std::string program = "/bin/ls";  // a host program, which no library loader takes
    // The byte 0xFF never occurs in valid UTF-8, so this path has no UTF-16 form. The tool must
    // print it as <0xFF> instead of passing the raw byte on.
    const std::string notUtf8 = (folder.Path() / "bad\xFF.dll").string();
    const std::string shownNotUtf8 = folder.Path().string() + "/bad<0xFF>.dll";
    // The file member is the text that may appear only once in the line. For the paths that are
    // not UTF-8 it is the escaped file name, since the raw bytes are never printed.
    struct Row {
        std::vector<std::string> arguments;
        std::string file;
        std::string line;  // the line before the result, after "regscript: "
        std::string result;
        int exitStatus;
    };
    const std::string notModule = " as a module: it is neither a PE image nor a host library";
    const std::string damaged = " as a module: its headers or resource directory are damaged or cut short";
    const Row rows[] = {
        {{"message", missing, "2"}, missing, "cannot open " + missing + ": No such file or directory",
         "0x80070002 ERROR_FILE_NOT_FOUND", 1},
        {{"message", text, "2"}, text, "cannot read " + text + notModule, "0x800700C1 ERROR_BAD_EXE_FORMAT", 1},
        {{"message", cut, "2"}, cut, "cannot read " + cut + damaged, "0x800700C1 ERROR_BAD_EXE_FORMAT", 1},
        {{"resources", missing}, missing, "cannot open " + missing + ": No such file or directory",
         "0x80070002 ERROR_FILE_NOT_FOUND", 1},
        {{"resources", text}, text, "cannot read " + text + notModule, "0x800700C1 ERROR_BAD_EXE_FORMAT", 1},
        {{"resources", folder.Path().string()}, folder.Path().string(),
         "cannot open " + folder.Path().string() + ": Is a directory", "0x80070005 E_ACCESSDENIED", 1},
        {{"register", "--dry-run", "--read-script", text}, text, "cannot read " + text + notModule,
         "0x800700C1 ERROR_BAD_EXE_FORMAT", 1},
        {{"register", "--dry-run", "--read-script", cut}, cut, "cannot read " + cut + damaged,
         "0x800700C1 ERROR_BAD_EXE_FORMAT", 1},
        // A module that cannot be opened gives the load's result in every command.
        {{"register", "--dry-run", "--read-script", missing}, missing,
         "cannot open " + missing + ": No such file or directory", "0x80070002 ERROR_FILE_NOT_FOUND", 1},
        {{"unregister", missing}, missing, "cannot open " + missing + ": No such file or directory",
         "0x80070002 ERROR_FILE_NOT_FOUND", 1},
        {{"register", "--dry-run", program}, program,
         "cannot load /bin/ls: cannot dynamically load position-independent executable", "0x800700C1 ERROR_BAD_EXE_FORMAT", 1},
        {{"message", notUtf8, "2"}, "bad<0xFF>.dll",
         "cannot open " + shownNotUtf8 + ": the path is not valid UTF-8, and a module is loaded by its path in UTF-16",
         "0x80070002 ERROR_FILE_NOT_FOUND", 1},
        {{"register", notUtf8}, "bad<0xFF>.dll",
         "cannot open " + shownNotUtf8 + ": the path is not valid UTF-8, and a module is loaded by its path in UTF-16",
         "0x80070002 ERROR_FILE_NOT_FOUND", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments[0] + " " + row.arguments.back());
        const ToolResult result = RunTool(row.arguments);
        // Exactly one line is required, which also makes the index below valid. A row that fails
        // here ends the test, so the rows after it do not run.
        ASSERT_EQ(result.LinesBeforeResult().size(), 1u) << result.err;
        const std::string line = result.LinesBeforeResult()[0];
        EXPECT_EQ(line, "regscript: " + row.line);
        // The first and last occurrence coincide when the name appears once. They would also be
        // equal if it were absent, but the exact comparison above rules that out.
        EXPECT_EQ(line.find(row.file), line.rfind(row.file)) << "named more than once: " << line;
        EXPECT_EQ(result.ResultLine(), "regscript: " + row.result);
        EXPECT_EQ(result.exitStatus, row.exitStatus);
    }
}

#ifdef VORLEN_HOST_LIBRARY
// Exit status 2 marks a command that is refused as given, unlike the 1 of a run that was tried and
// failed. It still ends with a result line.
TEST(RegscriptModules, AsIsRefusedForAHostLibrary) {
    const ToolResult result = RunTool({"register", "--as", "C:\\x.dll", VORLEN_HOST_LIBRARY});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.LinesBeforeResult().size(), 1u) << result.err;
    EXPECT_EQ(result.ResultLine(), "regscript: 0x80070057 E_INVALIDARG");
}
#endif

}  // namespace
}  // namespace regscript_test
