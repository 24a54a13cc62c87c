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
     "expected the value's text, found the end of the text inside the quote opened at 2:9"},
    // A bare token of 4095 units: the walk stops just behind the unit that did not fit.
    {"TokenTooLong", "HKCU { " + std::string(4095, 'x') + " }", {}, "", "1:4103",
     "expected an entry or '}', found a token longer than 4094 units, 'xxxxxxxx"},
    {"UnknownRootKey", "HKXX { }", {}, "", "1:5",
     "expected a root key (HKCR, HKCU, HKLM, HKU, HKPD, HKDD, HKCC or their long names), found 'HKXX'"},
    {"MissingOpenBrace", "HKCU K { }", {}, "", "1:7", "expected '{' after root key 'HKCU', found 'K'"},
    {"BackslashInKeyName", "HKCU\n{\n\tA\\B\n}\n", {}, "", "3:5",
     "expected a key name without a backslash (name one key per level, with a block for each), found 'A\\B'"},
    {"BackslashAfterForceRemove", "HKCU { ForceRemove A\\B }", {}, "", "1:23",
     "key name without a backslash (name one key per level, with a block for each), found 'A\\B'"},
    {"MissingEquals", "HKCU { K { val X s 'y' } }", {}, "", "1:19", "expected '=' after value name 'X', found 's'"},
    {"UnknownValueType", "HKCU { K { val X = q 'y' } }", {}, "", "1:21",
     "expected a value type (S, M, D or B), found 'q'"},
    // The root block and the nested ones up to the bound may run at once; the next nested block is refused.
    {"NestingTooDeep", "HKCU {" + Repeat(" K {", kMaxBlockDepth) + Repeat(" }", kMaxBlockDepth + 1), {}, "",
     "1:" + std::to_string(7 + 4 * kMaxBlockDepth),
     "expected blocks nested at most " + std::to_string(kMaxBlockDepth) + " deep, found '{'"},
    // A text that ends inside a block is shown at the brace of the innermost block still open.
    {"EndOfTextAfterKeyName", "HKCU { K", {}, "", "1:6",
     "expected '=', '{', an entry or '}' after the key name, found the end of the text before the '}' of the block "
     "opened here"},
    {"UnclosedNestedBlock", "HKCU {\n  A { }\n  B {\n    val X = s 'y'\n", {}, "", "3:5",
     "expected an entry or '}' after the value, found the end of the text before the '}' of the block opened here"},
    {"UnclosedBlockUnderAbsentKey", "HKCU {\n  Missing {\n    val X = s 'y'\n", {"--unregister"}, "", "2:11",
     "found the end of the text before the '}' of the block opened here"},
    {"BlanksOnly", "  \n ", {}, "", "2:2",
     "expected a root key (HKCR, HKCU, HKLM, HKU, HKPD, HKDD, HKCC or their long names), found the end of the text"},
    // The register pass fails at B; the unregister pass that follows reads on to the end, yet the place
    // reported is where the register pass stopped.
    {"RegisterFailureAfterRollback", "HKCU { A { val X = s 'ok' } B { val Y = q 'z' } }", {}, "", "1:42",
     "expected a value type (S, M, D or B), found 'q'"},
    // Unregistering reads the block of an absent key in RecoveryMode: the missing '=' is read past, and
    // the walk stops later, on the stray '}' that is then read as a root key.
    {"UnregisterUnderAbsentKey", "HKCU { Missing { val X q 'y' } }", {"--unregister"}, "", "1:33",
     "expected a root key (HKCR, HKCU, HKLM, HKU, HKPD, HKDD, HKCC or their long names), found '}'"},
    {"UnregisterUnderPresentKey", "HKCU { Present { val X q 'y' } }", {"--unregister"},
     kHeader + "[HKEY_CURRENT_USER\\Present]\n", "1:25", "expected '=' after value name 'X', found 'q'"},
    // The registry treats these two names as one, and so does the walk: the key is present in both
    // spellings, and its block is walked as such.
    {"FoldedNameBeyondAscii", "HKCU { \xC5\xB8 { val X q 'y' } }", {"--unregister", "--dry-run"},
     kHeader + "[HKEY_CURRENT_USER\\\xC3\xBF]\n", "1:19", "expected '=' after value name 'X', found 'q'"},
    {"FoldedNameSameSpelling", "HKCU { \xC3\xBF { val X q 'y' } }", {"--unregister", "--dry-run"},
     kHeader + "[HKEY_CURRENT_USER\\\xC3\xBF]\n", "1:19", "expected '=' after value name 'X', found 'q'"},
    // A stop inside an inserted value is reported at the placeholder.
    {"StopInsideInsertedValue", "HKCU {\n %KEY% }", {"--define", "KEY=A\\B C"}, "", "2:2",
     "expected a key name without a backslash (name one key per level, with a block for each), found 'A\\B'"},
    // A stop behind an inserted value maps to the text behind the placeholder.
    {"StopBehindInsertedValue", "%ROOT% { }", {"--define", "ROOT=HKXX"}, "", "1:7",
     "expected a root key (HKCR, HKCU, HKLM, HKU, HKPD, HKDD, HKCC or their long names), found 'HKXX'"},
    {"UnclosedPlaceholder", "HKCU { K { val X = s '%NAME' } }", {}, "", "1:23",
     "expected the '%' that closes the placeholder (write %% for a percent sign), found the end of the text"},
    {"UnknownPlaceholder", "HKCU\n{\n\tval X = s '%NOPE%'\n}\n", {}, "", "3:13",
     "expected a placeholder with a substitution (give --define NOPE=VALUE), found %NOPE%"},
    {"PlaceholderNameTooLong", "HKCU { %" + std::string(32, 'N') + "% }", {}, "", "1:8",
     "expected a placeholder name of at most 31 units, found one of 32 units, %NNNN", "regscript: 0x80004005 E_FAIL"},
    // A name that runs over lines is shown on the location line, with its line feed written as \n.
    {"PlaceholderAcrossLines", "HKCU { %A\nB% }", {}, "", "1:8",
     "expected a placeholder with a substitution (give --define A<U+000A>B=VALUE), found %A<U+000A>B%"},
    // The other expectations, one row each.
    {"EndOfTextAfterRootKey", "HKLM", {}, "", "1:5", "expected '{' after root key 'HKLM', found the end of the text"},
    {"EndOfTextInBlock", "HKCU {\n", {}, "", "1:6", "expected an entry or '}', found the end of the text before"},
    {"EndOfTextAfterKeyword", "HKCU { Delete", {}, "", "1:6", "expected a key name after 'Delete', found the end"},
    {"EndOfTextAfterNoRemove", "HKCU { NoRemove ", {}, "", "1:6", "expected a key name or Val after NoRemove"},
    {"EndOfTextAfterBlock", "HKCU { K { }", {}, "", "1:6", "expected an entry or '}' after the block, found the end"},
    {"EndOfTextAfterVal", "HKCU { val", {}, "", "1:6", "expected a value name after Val, found the end of the text"},
    {"EndOfTextBeforeValueText", "HKCU { K = s ", {}, "", "1:6", "expected the value's text, found the end"},
    {"EndOfTextAfterValue", "HKCU { K = s 'v'", {}, "", "1:6", "expected an entry or '}' after the value, found the end"},
    {"NotANumber", "HKCU { K { val N = d 'four' } }", {}, "", "1:28", "expected a number from 0 to 4294967295, found 'four'",
     "regscript: 0x80020005 DISP_E_TYPEMISMATCH"},
    {"OddBinaryDigits", "HKCU { K { val B = b '0aF' } }", {}, "", "1:27",
     "expected an even number of hexadecimal digits, found '0aF'", "regscript: 0x80004005 E_FAIL"},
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
    EXPECT_EQ(lines[0].rfind("<stdin>:1:16: expected a value type (S, M, D or B), found 'q'", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace regscript_test
