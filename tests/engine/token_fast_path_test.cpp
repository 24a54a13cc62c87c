// Token reading against the reference model, which steps one character at a time with CharNextW: the
// block scans must give the same tokens, results and cursor positions on every text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/stepping_texts.h"
#include "tests/support/script_reference_model.h"

using platform::CharNextW;
using platform::DISP_E_EXCEPTION;
using platform::HRESULT;
using platform::S_OK;

namespace {

// Reads every token of `text`, placed each way, with the runner and with the reference and compares
// each step. The runner's buffer is followed by a guard unit that must stay untouched.
void ExpectSameTokens(const std::u16string& source) {
    SCOPED_TRACE(stepping_texts::Shown(source));
    for (const stepping_texts::Placement placement : stepping_texts::kPlacements) {
        SCOPED_TRACE(stepping_texts::PlacementName(placement));
        const stepping_texts::PlacedText placed(source, placement);
        const char16_t* const text = placed.get();
        CRegScriptRunner runner(nullptr);
        ScriptRunnerTestAccess::PlaceCursor(runner, text);
        const char16_t* reference = text;
        std::vector<char16_t> buffer(kTokenUnits + 1, u'?');
        std::u16string token;
        for (int step = 0;; ++step) {
            const HRESULT expected = script_model::ReadToken(reference, token);
            const HRESULT actual = runner.ReadToken(buffer.data());
            ASSERT_EQ(actual, expected) << "token " << step;
            ASSERT_EQ(runner.Cursor() - text, reference - text) << "token " << step;
            ASSERT_EQ(buffer[kTokenUnits], u'?') << "written past the buffer";
            if (actual != S_OK) break;
            ASSERT_EQ(stepping_texts::Shown(buffer.data()), stepping_texts::Shown(token)) << "token " << step;
        }
    }
}

void ExpectSameBlankSkip(const std::u16string& source) {
    for (const stepping_texts::Placement placement : stepping_texts::kPlacements) {
        const stepping_texts::PlacedText placed(source, placement);
        const char16_t* const text = placed.get();
        CRegScriptRunner runner(nullptr);
        ScriptRunnerTestAccess::PlaceCursor(runner, text);
        runner.SkipBlanks();
        const char16_t* reference = text;
        script_model::SkipBlanks(reference);
        EXPECT_EQ(runner.Cursor() - text, reference - text)
            << stepping_texts::Shown(source) << " (" << stepping_texts::PlacementName(placement) << ")";
    }
}

std::u16string Units(std::size_t count, char16_t unit = u'x') { return std::u16string(count, unit); }

// Texts whose tokens end, or stop fitting, right where a block or the buffer's room ends.
std::vector<std::u16string> EdgeTexts() {
    std::vector<std::u16string> texts = {
        u"", u" ", u"x", u"'", u"''", u"'''", u"' ", u"a\u0301", u" \u0301x", u"\t\u0301 b", u"'a\u0301'",
        u"'a'\u0301", u"''\u0301'", u"'\u0301'", u"a b\u0301", u"abcdefg\u0301 h", u"abcdefgh\u0301",
        u"abcdefghijklmno\u0301", u"abcdefghijklmnop\u0301", u"'abcdefghijklmnop\u0301'",
        u"        \u0301x", u"               \u0301x", u"                \u0301x", u"abc\xD83D", u"abc\xD83D ",
        u"abcdefgh\U0001F600 x", u"'abcdefgh''ijklmnop''q'", u"\x01\x02 \x7F\x1F", u"'\x01\x02\n'",
        // around the sixteen units that bare tokens and blank runs take one at a time
        u"abcdefghijklmnopq\u0301", u"abcdefghijklmnop\x01 x", u"abcdefghijklmnop x", u"                 \u0301x",
        u"\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\u0301x",
    };
    // Quoted texts that go on by blocks after a doubled apostrophe: a second pair, a lone or tripled
    // apostrophe, a combining mark or a control unit at every lane of the blocks behind the first pair.
    const std::u16string marks[] = {u"''", u"'", u"'''", u"''''", u"''\u0301", u"\u0301", u"'\u0301", u"\x01", u"''\xD83D"};
    for (std::size_t offset = 0; offset <= 17; ++offset) {
        for (const std::u16string& mark : marks) {
            texts.push_back(u"'a''" + Units(offset) + mark + Units(20) + u"' x");
            texts.push_back(u"'''" + Units(offset) + mark + Units(offset) + u"''" + Units(9) + u"'");
        }
    }
    // Quoted tokens around the 32 units that short ones are read one at a time, each closing apostrophe
    // followed by the end, a blank, another apostrophe or a combining mark.
    for (std::size_t length = 0; length <= 34; length += length == 2 ? 28 : 1) {
        for (const char16_t* behind : {u"", u" x", u"'", u"''y'", u"\u0301", u"\u0301' z"}) {
            texts.push_back(u"'" + Units(length) + u"'" + behind);
        }
    }
    // Bare and quoted tokens of 4086 to 4096 units of plain text, then a tail that either fits, ends the
    // token, or is a character of two units (pair, or letter and combining mark) that does not fit.
    const std::u16string tails[] = {u"", u" ", u"y", u"\U0001F600", u"\u0301", u"e\u0301", u"''", u"'", u"\xD83D"};
    for (std::size_t length = 4086; length <= 4096; ++length) {
        for (const std::u16string& tail : tails) {
            texts.push_back(Units(length) + tail);
            texts.push_back(u"'" + Units(length) + tail + u"'");
            texts.push_back(u" '" + Units(length - 20) + u"''" + Units(18) + tail + u"' x");
            texts.push_back(u"'''" + Units(length - 20) + u"''" + Units(18) + tail + u"' x");
        }
    }
    return texts;
}

TEST(TokenFastPath, SameAsSteppingOnEdgeTexts) {
    for (const std::u16string& text : EdgeTexts()) {
        ExpectSameTokens(text);
        ExpectSameBlankSkip(text);
        if (HasFatalFailure()) return;
    }
}

TEST(TokenFastPath, SameAsSteppingOnRandomTexts) {
    for (const std::u16string& text : stepping_texts::RandomTexts(4000)) {
        ExpectSameTokens(text);
        ExpectSameBlankSkip(text);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
