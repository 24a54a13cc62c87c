// The expansion pass against the reference model, which steps one character at a time with CharNextW:
// the block scans must give the same text, result and cursor position on every text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/engine/stepping_texts.h"
#include "tests/support/script_reference_model.h"

using platform::CharNextW;
using platform::HRESULT;

namespace {

// Expands `source`, placed each way, with the runner and with the reference.
void ExpectSameExpansion(const CRegObject& registrar, const std::u16string& source) {
    SCOPED_TRACE(stepping_texts::Shown(source));
    for (const stepping_texts::Placement placement : stepping_texts::kPlacements) {
        SCOPED_TRACE(stepping_texts::PlacementName(placement));
        const stepping_texts::PlacedText placed(source, placement);
        const script_model::Expansion expected = script_model::Expand(
            placed.get(), [&](const char16_t* name) { return registrar.Substitutions().Find(name); });

        CRegScriptRunner runner(const_cast<CRegObject*>(&registrar));
        char16_t* out = nullptr;
        const HRESULT result = runner.ExpandScript(placed.get(), &out);
        const std::u16string text = out == nullptr ? u"" : out;
        platform::CoTaskMemFree(out);
        EXPECT_EQ(result, expected.result);
        EXPECT_EQ(stepping_texts::Shown(text), stepping_texts::Shown(expected.text));
        EXPECT_EQ(runner.Cursor() - placed.get(), expected.stoppedAt);
    }
}

// Names of every kind the texts use, values with characters that the pass must not scan again.
void Fill(CRegObject& registrar) {
    const std::u16string name31(31, u'N');
    const std::u16string pairs[][2] = {
        {u"X", u"v\u0301%"}, {u"Module", u"C:\\x\\m.dll"}, {u"MODULE_RAW", u"C:\\x\\it''s.dll"},
        {u"APPID", u""}, {name31, u"31"}, {u"e\u0301", u"mark"}, {u"\U0001F600", u"pair"},
        {u"W", u"a value of forty units that outgrows it"},
    };
    for (const auto& pair : pairs) {
        ASSERT_EQ(registrar.AddSubstitution(pair[0].c_str(), pair[1].c_str()), platform::S_OK);
    }
}

TEST(ExpansionFastPath, SameAsSteppingOnEdgeTexts) {
    CRegObject registrar;
    Fill(registrar);
    const std::u16string name31(31, u'N');
    const std::u16string name32(32, u'N');
    const std::u16string plain(40, u'p');
    const std::u16string texts[] = {
        u"", u"%", u"%%", u"%%%", u"%%%%", u"a%", u"%X%", u"%x%%X%", u"%X", u"%\u0301X%", u"%X%\u0301",
        u"%X\u0301%", u"%%\u0301", u"a\u0301", u"\u0301", u"abcdefg\u0301", u"abcdefgh\u0301",
        u"abcdefghijklmno\u0301", u"abcdefghijklmnop\u0301", u"abcdefghijklmnopq\u0301", u"abc\xD83D",
        u"abc\xDE00%X%", u"%e\u0301%", u"%\U0001F600%", u"%\xD83D%", u"<%" + name31 + u"%>",
        u"<%" + name32 + u"%>", u"<%" + name32, plain + u"%X%" + plain, plain + u"%%" + plain + u"\u0301",
        plain + u"%", plain + u"%NOPE%", u"%APPID%" + plain + u"\U0001F600" + plain,
        // more names than the pass remembers, in turn and in other cases, and one missing after them
        u"%X%%Module%%module%%MODULE_RAW%%APPID%%e\u0301%%X%%Module%%x%%APPID%%module_raw%%NOPE%",
        // values that outgrow the buffer's first room, with plain runs between them
        [&] {
            std::u16string grows;
            for (int i = 0; i < 60; ++i) grows += u"%W%" + plain.substr(0, static_cast<std::size_t>(i % 20));
            return grows;
        }(),
    };
    for (const std::u16string& text : texts) ExpectSameExpansion(registrar, text);
}

TEST(ExpansionFastPath, SameAsSteppingOnRandomTexts) {
    CRegObject registrar;
    Fill(registrar);
    for (const std::u16string& text : stepping_texts::RandomTexts(4000)) {
        ExpectSameExpansion(registrar, text);
        if (HasFailure()) return;
    }
}

}  // namespace
