// regscript run: results, exit statuses, the written registry file and the printed changes, over a table
// of (registry before, script, options) -> (result line, exit status, registry after).
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "tests/support/registry_fixture.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

// Runs the built regscript as a child process and judges it by the last line of its standard
// error, its exit status, its standard output and the registry file it leaves. Registry texts are
// mostly not compared as raw text: Canonical imports one into the in-process host registry and
// exports it again, and Applied does the same with a set of changes imported on top. Both share
// and empty that one host registry, so the tests that call them sit on FreshRegistryTest fixtures.
// The tests expect status 0 for success, 1 when the script itself fails, and 2 when the command
// line or an input file is refused. Each test works in its own ScratchFolder.
const std::string kHeader = test_support::kRegistryHeader;

// One row of the table, in the order the initializers below rely on. The row holds what the tool
// is given (before, script, options) and what it must give back (resultLine, exitStatus, after).
struct RunCase {
    const char* name;
    std::string before;  // registry file; empty: no file
    std::string script;
    // Placed between the fixed arguments and the script path, so an option that takes a value
    // needs two entries here, the option and then its value.
    std::vector<std::string> options;
    std::string resultLine;
    int exitStatus;
    // Compared through Canonical, so it need not match the written file byte for byte. A row whose
    // run leaves the registry empty gives the header alone.
    std::string after;  // registry file afterwards
};

// Serves both as a key in registry texts and as a --deny-write argument. One row spells the same
// key with HKLM instead, which covers the short root name for that option.
const std::string kEventLog = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog";

// Test names and failure messages show the row by its name.
void PrintTo(const RunCase& row, std::ostream* out) { *out << row.name; }

// Some expected values are worked out by hand. In the first row the script holds a\0b, two
// strings: as UTF-16 with the low byte first that is 61,00 then 00,00 for the first, 62,00 then
// 00,00 for the second, and a last 00,00 that ends the list. In the placeholder row the names
// differ only in case and the first --define wins, while %% gives one percent sign. 4294967296 is
// 2 to the power 32, one more than a dword can hold, and '0aF' has three digits, so its last byte
// is incomplete.
const RunCase kRunCases[] = {
    {"CreatesKeysAndEveryValueType", "",
     "HKCU\n{\n\tK\n\t{\n\t\tval S = s 'x'\n\t\tval N = d '4'\n\t\tval B = b '1fA0'\n\t\tval M = m 'a\\0b'\n\t}\n}\n",
     {}, "regscript: 0x00000000 S_OK", 0,
     kHeader + "[HKEY_CURRENT_USER\\K]\n\"S\"=\"x\"\n\"N\"=dword:00000004\n\"B\"=hex:1f,a0\n"
               "\"M\"=hex(7):61,00,00,00,62,00,00,00,00,00\n"},
    // The listed value goes; the key stays because a subkey is left under it.
    {"UnregisterKeepsKeyWithSubkeys",
     kHeader + "[HKEY_CURRENT_USER\\K]\n\"S\"=\"x\"\n\"X\"=\"kept\"\n[HKEY_CURRENT_USER\\K\\Sub]\n",
     "HKCU { K { val S = s 'x' } }", {"--unregister"}, "regscript: 0x00000000 S_OK", 0,
     kHeader + "[HKEY_CURRENT_USER\\K]\n\"X\"=\"kept\"\n[HKEY_CURRENT_USER\\K\\Sub]\n"},
    {"ForceRemoveReplacesTheKey",
     kHeader + "[HKEY_CURRENT_USER\\K]\n\"X\"=\"old\"\n[HKEY_CURRENT_USER\\K\\Sub\\Deeper]\n",
     "HKCU { ForceRemove K { val A = s 'y' } }", {}, "regscript: 0x00000000 S_OK", 0,
     kHeader + "[HKEY_CURRENT_USER\\K]\n\"A\"=\"y\"\n"},
    // A value brought in by --define is inserted as given: its doubled apostrophe is read back as one.
    {"DefinesFillPlaceholders", "", "HKCU { K { val P = s '%Path%' val Q = s '%path%%%' } }",
     {"--define", "PATH=C:\\a''b", "--define", "Path=second"}, "regscript: 0x00000000 S_OK", 0,
     kHeader + "[HKEY_CURRENT_USER\\K]\n\"P\"=\"C:\\\\a'b\"\n\"Q\"=\"C:\\\\a'b%\"\n"},
    // The first root block stays registered; the failed second one is walked again to unregister it.
    {"FailedRootBlockIsRolledBack", kHeader + "[HKEY_CURRENT_USER\\Old]\n",
     "HKCU { A } HKCU { B { val N = d 'four' } }", {}, "regscript: 0x80020005 DISP_E_TYPEMISMATCH", 1,
     kHeader + "[HKEY_CURRENT_USER\\A]\n[HKEY_CURRENT_USER\\Old]\n"},
    {"OddBinaryDigitsFail", "", "HKCU { K { val B = b '0aF' } }", {}, "regscript: 0x80004005 E_FAIL", 1,
     kHeader},
    // A key that a protection had to create is not written to the file: only the run's changes are.
    {"DeniedWriteCreatesNothing", "",
     "HKLM { NoRemove SYSTEM { NoRemove CurrentControlSet { NoRemove Services { NoRemove EventLog {"
     " NoRemove System { ForceRemove 'Vorlen Network Service' { val TypesSupported = d '7' } } } } } } }",
     {"--deny-write", kEventLog}, "regscript: 0x80070005 E_ACCESSDENIED", 1, kHeader},
    {"DeniedWriteKeepsExistingValues", kHeader + "[" + kEventLog + "\\System]\n\"Keep\"=dword:00000001\n",
     "HKLM { SYSTEM { CurrentControlSet { Services { EventLog { System { val Keep = d '2' } } } } } }",
     {"--deny-write", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog"}, "regscript: 0x80070005 E_ACCESSDENIED",
     1, kHeader + "[" + kEventLog + "\\System]\n\"Keep\"=dword:00000001\n"},
    {"MalformedScriptChangesNothing", kHeader + "[HKEY_CURRENT_USER\\K]\n", "HKXX { K }", {},
     "regscript: 0x80020009 DISP_E_EXCEPTION", 1, kHeader + "[HKEY_CURRENT_USER\\K]\n"},
    {"NumberOutOfRange", "", "HKCU { K { val N = d '4294967296' } }", {}, "regscript: 0x8002000A DISP_E_OVERFLOW",
     1, kHeader},
    {"EmptyScript", kHeader + "[HKEY_CURRENT_USER\\K]\n", "", {}, "regscript: 0x00000000 S_OK", 0,
     kHeader + "[HKEY_CURRENT_USER\\K]\n"},
};

// The parameterized test class is passed in as the base, so that GetParam and the
// FreshRegistryTest setup are both available in one fixture.
class RunTable : public test_support::FreshRegistryTest<testing::TestWithParam<RunCase>> {};

// Runs one row, then checks the result line and status, the registry file, and the printed
// changes, which must lead from the row's registry to the one in the file.
TEST_P(RunTable, ResultFileAndImportableChanges) {
    const RunCase& row = GetParam();
    const ScratchFolder folder;
    const std::string script = folder.Write("script.txt", row.script);
    // Passed to the tool even when the row has no registry before the run; the file is then absent
    // at the start and the tool has to cope with that.
    const std::string registry = (folder.Path() / "registry.txt").string();
    if (!row.before.empty()) {
        folder.Write("registry.txt", row.before);
    }
    // With --diff the changes go to standard output, which is imported further down as result.out.
    // Anything else printed there would become part of that import.
    std::vector<std::string> arguments{"run", "--registry", registry, "--diff"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.push_back(script);

    const ToolResult result = RunTool(arguments);

    EXPECT_EQ(result.ResultLine(), row.resultLine) << result.err;
    EXPECT_EQ(result.exitStatus, row.exitStatus);
    // A failed result follows a line saying what failed and where.
    if (row.exitStatus != 0) {
        // Must stop the test here, because calling back() on an empty vector is undefined.
        ASSERT_FALSE(result.LinesBeforeResult().empty()) << result.err;
        // The message nearest the result has to name the script's path followed by a colon, which
        // is where the position in the script begins.
        EXPECT_NE(result.LinesBeforeResult().back().find(script + ":"), std::string::npos) << result.err;
    }
    // Read once, after the process has ended, so that both comparisons below look at the same
    // text.
    const std::string after = ReadFile(registry);
    EXPECT_EQ(Canonical(after), Canonical(row.after));
    // The printed changes, imported into the registry before the run, give the registry after it.
    EXPECT_EQ(Applied(row.before, result.out), Canonical(after))
        << "changes:\n" << result.out;
    // The file is replaced whole: nothing but the script and the registry file is left in the folder.
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        // The iterator yields paths made from folder.Path() and the entry's name. The comparison
        // works because script and registry were built from the same folder path.
        EXPECT_TRUE(entry.path() == script || entry.path() == registry) << entry.path();
    }
}

// The row's name becomes part of the test's name, so names must be unique in the table and hold
// only ASCII letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Scripts, RunTable, testing::ValuesIn(kRunCases),
                         [](const testing::TestParamInfo<RunCase>& info) { return std::string(info.param.name); });

class RunCommand : public test_support::FreshRegistryTest<> {};

// Covers the two removal forms of a registry text: a key in brackets with a minus sign before its
// name, and a value set to a bare minus sign. Two runs work on the same file, and each one's
// changes are checked against the state that run started from.
TEST_F(RunCommand, ChangesRemovingKeysAndValuesImportBack) {
    const ScratchFolder folder;
    const std::string before = kHeader + "[HKEY_CURRENT_USER\\Gone]\n\"A\"=\"1\"\n[HKEY_CURRENT_USER\\Gone\\Below]\n" +
                               "[HKEY_CURRENT_USER\\Kept]\n\"Drop\"=\"x\"\n\"Stay\"=\"y\"\n[HKEY_CURRENT_USER\\Kept\\Sub]\n";
    const std::string registry = folder.Write("registry.txt", before);
    const std::string script =
        folder.Write("s.txt", "HKCU { Delete Gone Kept { val Drop = s 'x' } }\n");
    // Delete takes Gone away together with its subkey. Drop already holds 'x', so setting it again
    // leaves the value as it was.
    const ToolResult registered = RunTool({"run", "--registry", registry, "--diff", script});
    ASSERT_EQ(registered.exitStatus, 0) << registered.err;
    // Has no Delete line: this run only has to take Drop away. Kept stays because the subkey Sub
    // is still under it.
    const std::string unregisterScript = folder.Write("u.txt", "HKCU { Kept { val Drop = s 'x' } }\n");
    // Has to be read before the second run, which replaces the file; it is the base that the
    // second set of changes is applied to.
    const std::string middle = ReadFile(registry);
    const ToolResult unregistered = RunTool({"run", "--unregister", "--registry", registry, "--diff", unregisterScript});
    ASSERT_EQ(unregistered.exitStatus, 0) << unregistered.err;

    EXPECT_NE(registered.out.find("[-HKEY_CURRENT_USER\\Gone]"), std::string::npos) << registered.out;
    EXPECT_NE(unregistered.out.find("\"Drop\"=-"), std::string::npos) << unregistered.out;
    EXPECT_EQ(Applied(before, registered.out), Canonical(middle));
    EXPECT_EQ(Applied(middle, unregistered.out),
              Canonical(ReadFile(registry)));
    EXPECT_EQ(Canonical(ReadFile(registry)),
              Canonical(kHeader + "[HKEY_CURRENT_USER\\Kept]\n\"Stay\"=\"y\"\n[HKEY_CURRENT_USER\\Kept\\Sub]\n"));
}

// The README's example script, run as the README runs it: registered, refused where its key may not be
// written, then removed down to the key marked NoRemove.
TEST_F(RunCommand, ExampleScriptRunsAsTheReadmeShows) {
    const ScratchFolder folder;
    const std::string registry = (folder.Path() / "reg.txt").string();
    const std::vector<std::string> define = {"--registry", registry, "--define", "Module_Raw=C:\\x\\a.dll"};
    // Builds one command line for all three runs: the shared registry and define first, then the
    // options of this run, then the script. The runs share the registry file, so their order
    // matters.
    const auto run = [&](std::vector<std::string> options) {
        std::vector<std::string> arguments = {"run"};
        arguments.insert(arguments.end(), define.begin(), define.end());
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(VORLEN_EXAMPLE_SCRIPT);
        return RunTool(arguments);
    };
    const std::string example = "[HKEY_CURRENT_USER\\Software\\Vorlen Example]";

    const ToolResult registered = run({});
    EXPECT_EQ(registered.ResultLine(), "regscript: 0x00000000 S_OK") << registered.err;
    const std::string afterRegistering = Canonical(ReadFile(registry));
    // The value must come directly after the key's line, and its backslashes are doubled in the
    // export: C:\x\a.dll appears as C:\\x\\a.dll.
    EXPECT_NE(afterRegistering.find(example + "\n\"Path\"=\"C:\\\\x\\\\a.dll\"\n"), std::string::npos)
        << afterRegistering;

    // Has to come before the real removal, since it needs the key to be there still. The
    // comparison with afterRegistering shows that a refused run leaves the registry as it was.
    const ToolResult refused = run({"--unregister", "--deny-write", "HKEY_CURRENT_USER\\Software\\Vorlen Example"});
    EXPECT_EQ(refused.ResultLine(), "regscript: 0x80070005 E_ACCESSDENIED") << refused.err;
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(Canonical(ReadFile(registry)), afterRegistering);

    const ToolResult removed = run({"--unregister"});
    EXPECT_EQ(removed.ResultLine(), "regscript: 0x00000000 S_OK") << removed.err;
    // Only the example's own key goes; Software remains, now empty.
    EXPECT_EQ(Canonical(ReadFile(registry)), Canonical(kHeader + "[HKEY_CURRENT_USER\\Software]\n"));
}

TEST_F(RunCommand, ScriptFromStandardInputOrUtf16MatchesUtf8File) {
    // A hex escape in a C++ string takes in every hex digit that follows it. The text works
    // because t, a space and an apostrophe are not hex digits; a letter from a to f right after an
    // escape would be swallowed.
    const std::string script = "HKCU { K { val N = s '\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80' } }\n";
    // The byte order mark U+FEFF in little-endian order, so the units below must be written low
    // byte first as well.
    std::string utf16 = "\xFF\xFE";
    // Characters beyond U+FFFF arrive here as two units. The emoji U+1F600 becomes D83D DE00 and
    // is written as the bytes 3D D8 00 DE.
    for (const char16_t unit : host::Utf16FromUtf8(script)) {
        utf16.push_back(static_cast<char>(unit & 0xFF));
        utf16.push_back(static_cast<char>(unit >> 8));
    }
    const ScratchFolder folder;
    // This copy starts with the UTF-8 byte order mark while the text sent to standard input has
    // none, so both forms are covered.
    const std::string utf8File = folder.Write("utf8.txt", "\xEF\xBB\xBF" + script);
    const std::string utf16File = folder.Write("utf16.txt", utf16);

    const ToolResult fromFile = RunTool({"run", "--diff", utf8File});
    const ToolResult fromUtf16 = RunTool({"run", "--diff", utf16File});
    // A lone - in place of the script path makes the tool read the script from standard input.
    const ToolResult fromInput = RunTool({"run", "--diff", "-"}, script);

    EXPECT_EQ(fromFile.ResultLine(), "regscript: 0x00000000 S_OK") << fromFile.err;
    EXPECT_EQ(Canonical(fromFile.out), Canonical(kHeader + "[HKEY_CURRENT_USER\\K]\n\"N\"=\"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\"\n"));
    // Compared byte for byte, not through Canonical: the encoding of the script must leave no
    // trace in the output.
    EXPECT_EQ(fromUtf16.out, fromFile.out);
    EXPECT_EQ(fromInput.out, fromFile.out);
    EXPECT_EQ(fromUtf16.err, fromFile.err);
}

TEST_F(RunCommand, DryRunPrintsChangesAndWritesNothing) {
    const ScratchFolder folder;
    const std::string before = kHeader + "[HKEY_CURRENT_USER\\K]\n\"A\"=\"1\"\n";
    const std::string registry = folder.Write("registry.txt", before);
    const std::string missing = (folder.Path() / "missing.txt").string();
    const std::string script = folder.Write("s.txt", "HKCU { K { val B = s '2' } }");

    const ToolResult dry = RunTool({"run", "--dry-run", "--diff", "--registry", registry, script});
    // A registry file that does not exist is no error for a dry run, but the run must not create
    // it either.
    const ToolResult dryMissing = RunTool({"run", "--dry-run", "--registry", missing, script});

    EXPECT_EQ(dry.exitStatus, 0) << dry.err;
    EXPECT_EQ(ReadFile(registry), before);
    // The printed changes must be those a real run would make, even though the file stays as it
    // was.
    EXPECT_EQ(Applied(before, dry.out),
              Canonical(before + "[HKEY_CURRENT_USER\\K]\n\"B\"=\"2\"\n"));
    EXPECT_EQ(dryMissing.exitStatus, 0) << dryMissing.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(RunCommand, MalformedRegistryFileIsRefusedWithItsLineAndLeftAlone) {
    const ScratchFolder folder;
    const std::string broken = kHeader + "[HKEY_CURRENT_USER\\K]\n\"A\"=\"1\"\n\"B\" \"no equals sign\"\n";
    const std::string registry = folder.Write("registry.txt", broken);
    const std::string script = folder.Write("s.txt", "HKCU { K { val C = s '3' } }");

    const ToolResult result = RunTool({"run", "--registry", registry, script});

    EXPECT_EQ(result.exitStatus, 2);
    ASSERT_EQ(result.LinesBeforeResult().size(), 1u) << result.err;
    // The bad line is the third one after the header, so the number 5 counts the header as two
    // lines. It has to change if kRegistryHeader gets longer or shorter.
    EXPECT_NE(result.LinesBeforeResult()[0].find(registry + ": line 5"), std::string::npos) << result.err;
    EXPECT_EQ(result.ResultLine(), "regscript: 0x80070057 E_INVALIDARG");
    // Compared as raw text, because this file cannot be imported and so has no canonical form.
    EXPECT_EQ(ReadFile(registry), broken);
}

TEST_F(RunCommand, TracePrintsEachRegistryCallBeforeTheResult) {
    const ScratchFolder folder;
    const std::string script = folder.Write("s.txt", "HKCU { K { val A = s 'x' } }");

    const ToolResult result = RunTool({"run", "--trace", script});

    EXPECT_EQ(result.exitStatus, 0);
    // Trace lines share standard error with the messages. Each is searched for on its own, so
    // other calls may appear between them and their order is not checked.
    const auto lines = result.LinesBeforeResult();
    // No --registry is given, so the key does not exist yet: opening it gives 2, and the create
    // call expected next makes it.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RegOpenKeyExW HKEY_CURRENT_USER\\K -> 2 (ERROR_FILE_NOT_FOUND)"),
              lines.end()) << result.err;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RegCreateKeyExW HKEY_CURRENT_USER\\K -> 0 (ERROR_SUCCESS)"),
              lines.end()) << result.err;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "RegSetValueExW HKEY_CURRENT_USER\\K \"A\" -> 0 (ERROR_SUCCESS)"),
              lines.end()) << result.err;
    EXPECT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK");
}

// A usage or file error says what is wrong in one line, then gives its result as the last line.
TEST(RegscriptCommandLine, UsageAndFileErrorsGiveAMessageThenTheResultAndStatusTwo) {
    const ScratchFolder folder;
    const std::string script = folder.Write("s.txt", "HKCU { }");
    // The byte E9 is a letter in Latin-1, but in UTF-8 it begins a three-byte sequence, which the
    // apostrophe after it cannot continue.
    const std::string notUtf8 = folder.Write("latin1.txt", "HKCU { K { val A = s '\xE9' } }");
    // The script used in most rows is valid, so that the refusal can come only from the arguments
    // around it.
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"frobnicate"},
        {"run"},
        {"run", "--no-such-option", script},
        {"run", "--define", "NOEQUALS", script},
        {"run", "--registry"},  // option without its value
        {"run", script, script},
        {"run", "--as", "C:\\x.dll", script},  // --as belongs to register/unregister
        {"run", (folder.Path() / "absent.txt").string()},
        {"run", notUtf8},
        {"run", "--deny-write", "HKXX\\Bad", script},
        {"register"},
        {"message", "module.dll"},
        {"message", "module.dll", "twelve"},
        {"resources"},
    };
    for (const auto& arguments : rows) {
        const ToolResult result = RunTool(arguments);
        // The row's words joined for failure messages, since the rows have no names.
        std::string shown;
        for (const auto& word : arguments) shown += word + " ";
        EXPECT_EQ(result.exitStatus, 2) << shown;
        EXPECT_EQ(result.ResultLine(), "regscript: 0x80070057 E_INVALIDARG") << shown << result.err;
        const std::vector<std::string> before = result.LinesBeforeResult();
        // Guards the index below. A failure here ends the whole test, so the rows after it are not
        // run.
        ASSERT_EQ(before.size(), 1u) << shown << result.err;
        // Searching backwards from position 0 can match only at the very start, so this tests for
        // a prefix.
        EXPECT_EQ(before[0].rfind("regscript: ", 0), 0u) << shown << result.err;
        EXPECT_EQ(result.out, "") << shown;
    }
}

TEST(RegscriptCommandLine, HelpForEachCommandAndVersion) {
    // Each word is turned into a std::string because the line below adds it to a literal, which
    // two plain character pointers would not allow.
    for (const std::string command : {"run", "register", "unregister", "message", "resources"}) {
        const ToolResult help = RunTool({command, "--help"});
        EXPECT_EQ(help.exitStatus, 0) << command;
        EXPECT_EQ(help.out.rfind("usage: regscript " + command, 0), 0u) << help.out;
    }
    const ToolResult overview = RunTool({"--help"});
    EXPECT_EQ(overview.exitStatus, 0);
    EXPECT_NE(overview.out.find("unregister"), std::string::npos);
    const ToolResult version = RunTool({"--version"});
    EXPECT_EQ(version.exitStatus, 0);
    // Only the start is checked, so the test does not depend on the version number.
    EXPECT_EQ(version.out.rfind("regscript ", 0), 0u);
}

}  // namespace
}  // namespace regscript_test
