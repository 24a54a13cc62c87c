// Tests of token reading: blanks, quoted and bare tokens, the buffer limit and where the cursor stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/engine/engine_test_support.h"

using platform::DISP_E_EXCEPTION;
using platform::HRESULT;
using platform::S_OK;

namespace {

std::u16string Repeated(char16_t unit, std::size_t count) { return std::u16string(count, unit); }

// One text and what a single ReadToken call must make of it. Offsets count UTF-16 units from the
// start of the text, so a surrogate pair counts as two.
struct TokenRow {
    const char* what;
    std::u16string text;
    HRESULT result;
    std::u16string token;  // checked on success only
    // Checked for failing rows too, which fixes where reading stops on an error. In the first row
    // two blanks and the six units of the quoted token give 8, so the blank behind the token stays
    // unread.
    std::size_t cursorAfter;
};

TEST(ScriptTokens, ReadTokenTable) {
    // The longest token that fits. With its terminator it takes 4095 units; one unit more makes
    // 4096, which is already refused.
    const std::u16string longest = Repeated(u'x', 4094);
    const std::u16string tooLong = Repeated(u'x', 4095);
    const std::u16string pair = u"\U0001F600";  // one character of two units
    const std::vector<TokenRow> rows = {
        {"doubled apostrophe; cursor on the blank after", u"  'a''b'  ", S_OK, u"a'b", 8},
        {"four apostrophes are one", u"''''", S_OK, u"'", 4},
        {"empty quoted token", u"'' x", S_OK, u"", 2},
        {"quotes hold blanks, braces, equals", u"'{ = }'}", S_OK, u"{ = }", 7},
        {"quoted token ends without a blank", u"'a'b", S_OK, u"a", 3},
        {"braces are not separators", u"key{ x", S_OK, u"key{", 4},
        {"apostrophe inside a bare token", u"ab'c d", S_OK, u"ab'c", 4},
        {"all four blanks skipped", u" \t\r\nk\t", S_OK, u"k", 5},
        {"no-break space is not a blank", u"a\u00A0b c", S_OK, u"a\u00A0b", 3},
        {"surrogate pair kept whole", u"'" + pair + u"'", S_OK, pair, 4},
        {"unclosed quote stops on the NUL", u"'abc", DISP_E_EXCEPTION, u"", 4},
        {"closing quote doubled is no close", u"'abc''", DISP_E_EXCEPTION, u"", 6},
        {"blanks only", u" \t\r\n", DISP_E_EXCEPTION, u"", 4},
        {"empty text", u"", DISP_E_EXCEPTION, u"", 0},
        {"bare token of 4094 units fits", longest, S_OK, longest, 4094},
        // The cursor stands just behind the character that did not fit.
        {"bare token of 4095 units", tooLong, DISP_E_EXCEPTION, u"", 4095},
        {"quoted token of 4094 units fits", u"'" + longest + u"'", S_OK, longest, 4096},
        {"quoted token of 4095 units", u"'" + tooLong + u"'", DISP_E_EXCEPTION, u"", 4096},
        {"pair fits in the last two units", Repeated(u'x', 4092) + pair, S_OK, Repeated(u'x', 4092) + pair, 4094},
        // 4093 + 2 + 1 = 4096 units: the pair is not split, the token fails.
        {"pair does not fit where one unit would", Repeated(u'x', 4093) + pair, DISP_E_EXCEPTION, u"", 4095},
    };
    for (const TokenRow& row : rows) {
        CRegScriptRunner runner(nullptr);
        // The cursor points into the row's own string, so the string must outlive the runner, and
        // the subtraction below yields an offset.
        ScriptRunnerTestAccess::PlaceCursor(runner, row.text.c_str());
        // The filler is not zero, so the comparison below ends in the right place only if
        // ReadToken wrote the terminator itself. In a zeroed buffer the empty quoted token would
        // pass even if nothing were written.
        std::vector<char16_t> buffer(kTokenUnits, u'?');
        EXPECT_EQ(runner.ReadToken(buffer.data()), row.result) << row.what;
        EXPECT_EQ(static_cast<std::size_t>(runner.Cursor() - row.text.c_str()), row.cursorAfter) << row.what;
        if (row.result == S_OK) {
            EXPECT_EQ(std::u16string(buffer.data()), row.token) << row.what;
        }
    }
}

// Each read starts where the one before left the cursor. A closing apostrophe ends a token without
// a blank, while a brace stands alone only when blanks set it apart.
TEST(ScriptTokens, TokensInSequence) {
    struct Row {
        const char* what;
        std::u16string text;
        std::vector<std::u16string> tokens;
    };
    const std::vector<Row> rows = {
        {"quoted then bare", u"'a'b", {u"a", u"b"}},
        {"brace apart is its own token", u"key {", {u"key", u"{"}},
        {"a value clause", u"val X = s 'it''s' }", {u"val", u"X", u"=", u"s", u"it's", u"}"}},
    };
    for (const Row& row : rows) {
        CRegScriptRunner runner(nullptr);
        ScriptRunnerTestAccess::PlaceCursor(runner, row.text.c_str());
        char16_t buffer[kTokenUnits];
        for (const std::u16string& expected : row.tokens) {
            // A failed read ends the test, since the reads after it depend on its cursor. The
            // buffer is reused, so a missing terminator would show: "X" read after "val" would
            // come out as "Xal".
            ASSERT_EQ(runner.ReadToken(buffer), S_OK) << row.what;
            EXPECT_EQ(std::u16string(buffer), expected) << row.what;
        }
        EXPECT_EQ(runner.ReadToken(buffer), DISP_E_EXCEPTION) << row.what << ": nothing after the last token";
    }
}

TEST(ScriptTokens, AtQuotedEndAndSkipBlanks) {
    struct Row {
        std::u16string text;
        bool quotedEnd;
    };
    // True needs an apostrophe at the cursor with no second one behind it: a doubled apostrophe
    // stands for a literal one. The end of the text counts as no second one, and an apostrophe
    // further on does not matter.
    const std::vector<Row> rows = {{u"'x", true}, {u"''", false}, {u"'", true}, {u"x'", false}, {u"", false}};
    for (const Row& row : rows) {
        CRegScriptRunner runner(nullptr);
        ScriptRunnerTestAccess::PlaceCursor(runner, row.text.c_str());
        EXPECT_EQ(runner.AtQuotedEnd(), row.quotedEnd) << host::Utf8FromUtf16(row.text);
    }
    // Four blanks, then U+3000: a skip that went by Unicode white space would run on to offset 5.
    const std::u16string text = u" \t\r\n\u3000x";
    CRegScriptRunner runner(nullptr);
    ScriptRunnerTestAccess::PlaceCursor(runner, text.c_str());
    runner.SkipBlanks();
    EXPECT_EQ(runner.Cursor(), text.c_str() + 4) << "an ideographic space is not a blank";
}

}  // namespace
