// Tests of the stop record: where a walk or an expansion stopped on a malformed script, what it expected
// there and the token it found, one row per kind of expectation; and that recording changes no result.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "tests/engine/engine_test_support.h"

namespace engine_test {
namespace {

using E = ScriptExpectation;
using M = ScriptMiss;

struct StopRow {
    const char* what;
    std::u16string script;
    bool registerMode;
    platform::HRESULT result;
    ScriptExpectation expected;
    ScriptMiss miss;
    std::size_t at;         // offset of the cursor in the walked (or expanded) text
    std::u16string found;   // the token found, as written
    std::u16string subject;
    std::string before = {};  // registry before the run
};

std::u16string Text(ScriptSpan span) { return span.begin == nullptr ? u"" : std::u16string(span.begin, span.end); }

std::u16string Nested(int blocks) {
    std::u16string script = u"HKCU {";
    for (int i = 0; i < blocks; ++i) script += u" K {";
    for (int i = 0; i <= blocks; ++i) script += u" }";
    return script;
}

const std::u16string kLongToken(4095, u'x');

const StopRow kWalkStops[] = {
    {"blanks only", u"  ", true, platform::DISP_E_EXCEPTION, E::RootKey, M::EndOfText, 2, u"", u""},
    {"unknown root key", u"HKXX { }", true, platform::DISP_E_EXCEPTION, E::RootKey, M::Mismatch, 4, u"HKXX", u""},
    {"no brace after the root", u"HKCU K { }", true, platform::DISP_E_EXCEPTION, E::OpenBraceAfterRoot, M::Mismatch,
     6, u"K", u"HKCU"},
    {"end of text after the root", u"HKCU", false, platform::DISP_E_EXCEPTION, E::OpenBraceAfterRoot, M::EndOfText, 4,
     u"", u"HKCU"},
    {"end of text in a block", u"HKCU {", true, platform::DISP_E_EXCEPTION, E::EntryOrBlockEnd, M::UnclosedBlock, 6, u"",
     u""},
    {"no name after ForceRemove", u"HKCU { ForceRemove", true, platform::DISP_E_EXCEPTION, E::KeyNameAfterKeyword,
     M::UnclosedBlock, 18, u"", u"ForceRemove"},
    {"no name after Delete, unregistering", u"HKCU { Delete ", false, platform::DISP_E_EXCEPTION,
     E::KeyNameAfterKeyword, M::UnclosedBlock, 14, u"", u"Delete"},
    {"no name after NoRemove", u"HKCU { NoRemove", true, platform::DISP_E_EXCEPTION, E::NameAfterNoRemove,
     M::UnclosedBlock, 15, u"", u""},
    {"backslash in a key name", u"HKCU { A\\B }", true, platform::DISP_E_EXCEPTION, E::KeyNameWithoutBackslash,
     M::Mismatch, 10, u"A\\B", u""},
    {"backslash after ForceRemove", u"HKCU { ForceRemove 'A\\B' }", true, platform::DISP_E_EXCEPTION,
     E::KeyNameWithoutBackslash, M::Mismatch, 24, u"'A\\B'", u""},
    {"end of text after a key name", u"HKCU { K", true, platform::DISP_E_EXCEPTION, E::TokenAfterKeyName,
     M::UnclosedBlock, 8, u"", u""},
    {"end of text after a nested block", u"HKCU { K { }", true, platform::DISP_E_EXCEPTION, E::TokenAfterBlock,
     M::UnclosedBlock, 12, u"", u""},
    {"nesting too deep", Nested(kMaxBlockDepth), true, platform::DISP_E_EXCEPTION, E::NestingWithinBound, M::Mismatch,
     static_cast<std::size_t>(6 + 4 * kMaxBlockDepth), u"{",
     u""},
    {"no value name", u"HKCU { val", true, platform::DISP_E_EXCEPTION, E::ValueName, M::UnclosedBlock, 10, u"", u""},
    {"no equals sign", u"HKCU { val 'X Y' s 'y' }", true, platform::DISP_E_EXCEPTION, E::EqualsAfterValueName,
     M::Mismatch, 18, u"s", u"'X Y'"},
    {"unknown type letter", u"HKCU { val X = q 'y' }", true, platform::DISP_E_EXCEPTION, E::TypeLetter, M::Mismatch,
     16, u"q", u""},
    {"unclosed value text", u"HKCU { val X = s 'y }", true, platform::DISP_E_EXCEPTION, E::ValueText,
     M::UnclosedQuote, 21, u"'y }", u""},
    {"value text too long", u"HKCU { K = s " + kLongToken, true, platform::DISP_E_EXCEPTION, E::ValueText,
     M::TokenTooLong, 13 + 4095, kLongToken, u""},
    {"no token after a value", u"HKCU { K = s 'v'", true, platform::DISP_E_EXCEPTION, E::TokenAfterValue,
     M::UnclosedBlock, 16, u"", u""},
    {"skipped clause without its text", u"HKCU { K = s", false, platform::DISP_E_EXCEPTION, E::ValueText,
     M::UnclosedBlock, 12, u"", u""},
    {"not a number", u"HKCU { val X = d 'four' }", true, platform::DISP_E_TYPEMISMATCH, E::Number, M::Mismatch, 23,
     u"'four'", u""},
    {"odd hexadecimal digits", u"HKCU { val X = b '0aF' }", true, platform::E_FAIL, E::EvenDigitCount, M::Mismatch,
     22, u"'0aF'", u""},
    // The register pass stops at B; the unregister pass that follows runs to the end, yet the record
    // keeps the register pass's stop.
    {"register failure after rollback", u"HKCU { A { val X = s 'ok' } B { val Y = q 'z' } }", true,
     platform::DISP_E_EXCEPTION, E::TypeLetter, M::Mismatch, 41, u"q", u""},
    // The block of an absent key is read in RecoveryMode, past its missing '='; the walk then stops on
    // the stray '}' read as a root key.
    {"unregister under an absent key", u"HKCU { Missing { val X q 'y' } }", false, platform::DISP_E_EXCEPTION,
     E::RootKey, M::Mismatch, 32, u"}", u""},
    {"unregister under a present key", u"HKCU { Present { val X q 'y' } }", false, platform::DISP_E_EXCEPTION,
     E::EqualsAfterValueName, M::Mismatch, 24, u"q", u"X", "[HKEY_CURRENT_USER\\Present]\n"},
    // Names that fold beyond ASCII open the same key.
    {"unregister under a folded name", u"HKCU { \u0178 { val X q 'y' } }", false, platform::DISP_E_EXCEPTION,
     E::EqualsAfterValueName, M::Mismatch, 18, u"q", u"X", "[HKEY_CURRENT_USER\\\u00ff]\n"},
};

class WalkStops : public test_support::FreshRegistryTest<testing::TestWithParam<StopRow>> {};

TEST_P(WalkStops, RecordWhereAndWhy) {
    const StopRow& row = GetParam();
    if (!row.before.empty()) LoadRegistry(row.before);
    CRegScriptRunner runner(nullptr);
    EXPECT_EQ(runner.RunScript(row.script.c_str(), row.registerMode), row.result);
    const ScriptStop& stop = runner.Stop();
    EXPECT_EQ(stop.expected, row.expected);
    EXPECT_EQ(stop.miss, row.miss);
    EXPECT_EQ(static_cast<std::size_t>(stop.at - row.script.c_str()), row.at);
    EXPECT_EQ(stop.at, runner.Cursor());
    EXPECT_EQ(Text(stop.found), row.found);
    EXPECT_EQ(Text(stop.subject), row.subject);
    EXPECT_EQ(stop.openBrace != nullptr, row.miss == M::UnclosedBlock);
}

INSTANTIATE_TEST_SUITE_P(Scripts, WalkStops, testing::ValuesIn(kWalkStops),
                         [](const testing::TestParamInfo<StopRow>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.what)) {
                                 if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                             }
                             return name;
                         });

using WalkRecords = test_support::FreshRegistryTest<>;

// A text that ends inside blocks is recorded at the brace of the innermost one still open, whichever
// step was reading and in every mode; the cursor stays at the end of the text.
TEST_F(WalkRecords, UnclosedBlockAtItsOpeningBrace) {
    LoadRegistry("[HKEY_CURRENT_USER\\Present]\n");
    struct Row {
        const char* what;
        std::u16string script;
        bool registerMode;
        std::size_t openBrace;
    } const rows[] = {
        {"root block", u"HKCU {", true, 5},
        {"root brace as the first unit of its token", u"HKCU {x", true, 5},
        {"after a closed nested block", u"HKCU { K { } ", true, 5},
        {"nested block", u"HKCU {\n A { }\n B {\n  val X = s 'y'", true, 17},
        {"in a value clause, nested", u"HKCU { A { B { val X = s", true, 13},
        {"rolled back: the register pass's brace", u"HKCU { A { val X = s 'v' } B { C {", true, 33},
        {"unregistering under a present key", u"HKCU { Present { val X = s 'y' ", false, 15},
        // Recovery mode reads past malformed entries, but not past the end of the text.
        {"unregistering under an absent key", u"HKCU { Missing { val X q 'y' Deeper { ", false, 36},
        {"recovery block inside a present one", u"HKCU { Present { Missing { val X", false, 25},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CRegScriptRunner runner(nullptr);
        EXPECT_EQ(runner.RunScript(row.script.c_str(), row.registerMode), platform::DISP_E_EXCEPTION);
        const ScriptStop& stop = runner.Stop();
        EXPECT_EQ(stop.miss, M::UnclosedBlock);
        ASSERT_NE(stop.openBrace, nullptr);
        EXPECT_EQ(static_cast<std::size_t>(stop.openBrace - row.script.c_str()), row.openBrace);
        EXPECT_EQ(*stop.openBrace, u'{');
        EXPECT_EQ(stop.at, row.script.c_str() + row.script.size());
        EXPECT_EQ(runner.Cursor(), stop.at);
    }
}

// A run that does not stop on a malformed script records nothing, even after one that did, and even
// when a RecoveryMode walk read past a malformed entry on its way (here the '}' after `q` is read as
// the end of the root block).
TEST_F(WalkRecords, ClearedByRunsThatDoNotStop) {
    CRegScriptRunner runner(nullptr);
    ASSERT_EQ(runner.RunScript(u"HKXX { }", true), platform::DISP_E_EXCEPTION);
    EXPECT_EQ(runner.RunScript(u"HKCU { Missing { val X q } ", false), platform::S_OK);
    EXPECT_EQ(runner.Stop().expected, E::None);
    EXPECT_EQ(runner.RunScript(u"HKCU { K = s 'v' }", true), platform::S_OK);
    EXPECT_EQ(runner.Stop().expected, E::None);
    ASSERT_EQ(runner.RunScript(u"HKCU { K }", false), platform::S_OK);
}

struct ExpansionStopRow {
    std::u16string text;
    platform::HRESULT result;
    ScriptExpectation expected;
    ScriptMiss miss;
    std::size_t at;  // offset of the '%' that opens the placeholder
    std::u16string found;
};

TEST(ExpansionStops, RecordThePlaceholder) {
    const std::u16string name32(32, u'N');
    const ExpansionStopRow rows[] = {
        {u"s '%NAME' x", platform::DISP_E_EXCEPTION, E::PlaceholderEnd, M::EndOfText, 3, u"%NAME' x"},
        {u"50%", platform::DISP_E_EXCEPTION, E::PlaceholderEnd, M::EndOfText, 2, u"%"},
        {u"a %%%" + name32 + u"%", platform::E_FAIL, E::PlaceholderName, M::Mismatch, 4, u"%" + name32 + u"%"},
        {u"%Known% %NOPE% ", platform::DISP_E_EXCEPTION, E::KnownPlaceholder, M::Mismatch, 8, u"%NOPE%"},
        {u"%Known%", platform::S_OK, E::None, M::Mismatch, 0, u""},
    };
    for (const ExpansionStopRow& row : rows) {
        SCOPED_TRACE(std::string(row.text.begin(), row.text.end()));
        CRegObject registrar;
        ASSERT_EQ(registrar.AddSubstitution(u"KNOWN", u"v"), platform::S_OK);
        CRegScriptRunner runner(&registrar);
        char16_t* out = nullptr;
        EXPECT_EQ(runner.ExpandScript(row.text.c_str(), &out), row.result);
        platform::CoTaskMemFree(out);
        const ScriptStop& stop = runner.Stop();
        EXPECT_EQ(stop.expected, row.expected);
        if (row.expected == E::None) continue;
        EXPECT_EQ(stop.miss, row.miss);
        EXPECT_EQ(static_cast<std::size_t>(stop.at - row.text.c_str()), row.at);
        EXPECT_EQ(Text(stop.found), row.found);
    }
}

}  // namespace
}  // namespace engine_test
