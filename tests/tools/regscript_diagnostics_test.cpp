// regscript run on malformed scripts: the line before the result gives FILE:LINE:COLUMN in the unexpanded
// text where the walk stopped, and what was expected there.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include <string>
#include <vector>

#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/support/registry_fixture.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

const std::string kHeader = test_support::kRegistryHeader;

struct MalformedCase {
    const char* name;
    std::string script;
    std::vector<std::string> options;
    std::string registry;  // registry file before the run; empty: none
    std::string location;  // "LINE:COLUMN"
    std::string expected;  // what the message says was expected there
    std::string resultLine = "regscript: 0x80020009 DISP_E_EXCEPTION";
};

std::string Repeat(const std::string& text, int times) {
    std::string repeated;
    for (int i = 0; i < times; ++i) repeated += text;
    return repeated;
}

// Test names and failure messages show the row by its name.
void PrintTo(const MalformedCase& row, std::ostream* out) { *out << row.name; }

const MalformedCase kMalformedCases[] = {
    // The walk stops at the end of the text; the message also says where the quote opened.
    {"EndOfTextInsideQuote", "HKCU {\n  K = s 'abc\n", {}, "", "3:1",
     "end of text inside a quote, where the value's text was expected (the quote opened at 2:9)"},
    // A bare token of 4095 units: the walk stops just behind the unit that did not fit.
    {"TokenTooLong", "HKCU { " + std::string(4095, 'x') + " }", {}, "", "1:4103", "a token too long"},
    {"UnknownRootKey", "HKXX { }", {}, "", "1:5", "unknown root key 'HKXX'"},
    {"MissingOpenBrace", "HKCU K { }", {}, "", "1:7", "expected '{' after root key 'HKCU', found 'K'"},
    {"BackslashInKeyName", "HKCU\n{\n\tA\\B\n}\n", {}, "", "3:5", "backslash in key name 'A\\B'"},
    {"BackslashAfterForceRemove", "HKCU { ForceRemove A\\B }", {}, "", "1:23", "backslash in key name 'A\\B'"},
    {"MissingEquals", "HKCU { K { val X s 'y' } }", {}, "", "1:19", "expected '=' after value name 'X', found 's'"},
    {"UnknownValueType", "HKCU { K { val X = q 'y' } }", {}, "", "1:21", "unknown value type 'q'"},
    // The root block and the nested ones up to the bound may run at once; the next nested block is refused.
    {"NestingTooDeep", "HKCU {" + Repeat(" K {", kMaxBlockDepth) + Repeat(" }", kMaxBlockDepth + 1), {}, "",
     "1:" + std::to_string(7 + 4 * kMaxBlockDepth), "blocks nested more than " + std::to_string(kMaxBlockDepth) + " deep"},
    {"EndOfTextAfterKeyName", "HKCU { K", {}, "", "1:9", "end of text where '=', '{', an entry or '}'"},
    {"BlanksOnly", "  \n ", {}, "", "2:2", "end of text where a root key was expected"},
    // The register pass fails at B; the unregister pass that follows reads on to the end, yet the place
    // reported is where the register pass stopped.
    {"RegisterFailureAfterRollback", "HKCU { A { val X = s 'ok' } B { val Y = q 'z' } }", {}, "", "1:42",
     "unknown value type 'q'"},
    // Unregistering reads the block of an absent key in RecoveryMode: the missing '=' is read past, and
    // the walk stops later, on the stray '}' that is then read as a root key.
    {"UnregisterUnderAbsentKey", "HKCU { Missing { val X q 'y' } }", {"--unregister"}, "", "1:33",
     "unknown root key '}'"},
    {"UnregisterUnderPresentKey", "HKCU { Present { val X q 'y' } }", {"--unregister"},
     kHeader + "[HKEY_CURRENT_USER\\Present]\n", "1:25", "expected '=' after value name 'X', found 'q'"},
    // A stop inside an inserted value is reported at the placeholder.
    {"StopInsideInsertedValue", "HKCU {\n %KEY% }", {"--define", "KEY=A\\B C"}, "", "2:2",
     "backslash in key name 'A\\B'"},
    // A stop behind an inserted value maps to the text behind the placeholder.
    {"StopBehindInsertedValue", "%ROOT% { }", {"--define", "ROOT=HKXX"}, "", "1:7", "unknown root key 'HKXX'"},
    {"UnclosedPlaceholder", "HKCU { K { val X = s '%NAME' } }", {}, "", "1:23",
     "a placeholder without its closing '%'"},
    {"UnknownPlaceholder", "HKCU\n{\n\tval X = s '%NOPE%'\n}\n", {}, "", "3:13", "no substitution for %NOPE%"},
    {"PlaceholderNameTooLong", "HKCU { %" + std::string(32, 'N') + "% }", {}, "", "1:8",
     "a placeholder name of 32 units", "regscript: 0x80004005 E_FAIL"},
};

class MalformedTable : public test_support::FreshRegistryTest<testing::TestWithParam<MalformedCase>> {};

TEST_P(MalformedTable, LocationLineBeforeTheResult) {
    const MalformedCase& row = GetParam();
    const ScratchFolder folder;
    const std::string script = folder.Write("bad.txt", row.script);
    std::vector<std::string> arguments{"run"};
    if (!row.registry.empty()) {
        arguments.push_back("--registry");
        arguments.push_back(folder.Write("registry.txt", row.registry));
    }
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    arguments.push_back(script);

    const ToolResult result = RunTool(arguments);

    EXPECT_EQ(result.ResultLine(), row.resultLine) << result.err;
    EXPECT_EQ(result.exitStatus, 1);
    const auto lines = result.LinesBeforeResult();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    const std::string prefix = script + ":" + row.location + ": ";
    EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(row.expected), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Scripts, MalformedTable, testing::ValuesIn(kMalformedCases),
                         [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

TEST(RegscriptDiagnostics, StandardInputIsNamedInTheLocation) {
    const ToolResult result = RunTool({"run", "-"}, "HKCU { K { val X = q 'y' } }");
    const auto lines = result.LinesBeforeResult();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("<stdin>:1:21: ", 0), 0u) << lines[0];
}

TEST(RegscriptDiagnostics, ColumnsCountCharactersNotUnits) {
    // "é" is one UTF-16 unit, the emoji two; each is one column.
    const ToolResult result = RunTool({"run", "-"}, "HKCU { '\xC3\xA9\xF0\x9F\x98\x80' = q 'y' }");
    const auto lines = result.LinesBeforeResult();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("<stdin>:1:16: unknown value type 'q'", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace regscript_test
