// Tests of the expansion pass: placeholders, percent signs, failures, text copied unit for unit, memory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "tests/support/allocation_probe.h"

namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

void Fill(CRegObject& registrar, const Pairs& pairs) {
    for (const auto& [name, value] : pairs) {
        ASSERT_EQ(registrar.AddSubstitution(name.c_str(), value.c_str()), platform::S_OK);
    }
}

struct Expansion {
    platform::HRESULT result;
    std::u16string text;  // empty unless the expansion succeeded
};

// Expands `text`, checks that a failure hands out nothing, and frees what a success handed out.
Expansion Expand(CRegObject& registrar, const std::u16string& text) {
    CRegScriptRunner runner(&registrar);
    char16_t unset = u'\0';
    char16_t* out = &unset;
    Expansion expansion{runner.ExpandScript(text.c_str(), &out), {}};
    if (platform::Succeeded(expansion.result)) {
        EXPECT_NE(out, nullptr);
        EXPECT_NE(out, &unset);
        if (out == &unset) return expansion;
        if (out != nullptr) expansion.text = out;
        platform::CoTaskMemFree(out);
    } else {
        EXPECT_EQ(out, nullptr);
    }
    return expansion;
}

const std::u16string kName31(31, u'N');
const std::u16string kName32(32, u'N');

TEST(ScriptExpansion, Table) {
    const Pairs module = {{u"Module_Raw", u"C:\\x\\it''s.dll"}};
    struct Row {
        std::u16string text;
        Pairs pairs;
        platform::HRESULT result;
        std::u16string expanded;
    };
    const Row rows[] = {
        {u"s '%MODULE_RAW%'", module, platform::S_OK, u"s 'C:\\x\\it''s.dll'"},
        {u"%module_raw%", module, platform::S_OK, u"C:\\x\\it''s.dll"},
        {u"", {}, platform::S_OK, u""},
        {u"no placeholders {}", {}, platform::S_OK, u"no placeholders {}"},
        {u"100%%", {}, platform::S_OK, u"100%"},
        {u"%%%X%%%", {{u"X", u"v"}}, platform::S_OK, u"%v%"},
        {u"50%", {}, platform::DISP_E_EXCEPTION, u""},  // a lone "%" at the end
        {u"%", {}, platform::DISP_E_EXCEPTION, u""},
        {u"a%X b", {{u"X", u"v"}}, platform::DISP_E_EXCEPTION, u""},  // never closed
        {u"%NOSUCH%", module, platform::DISP_E_EXCEPTION, u""},
        {u"<%" + kName31 + u"%>", {{kName31, u"31"}}, platform::S_OK, u"<31>"},
        {u"<%" + kName32 + u"%>", {{kName32, u"32"}}, platform::E_FAIL, u""},  // too long even when stored
        {u"<%" + kName32, {}, platform::DISP_E_EXCEPTION, u""},  // unclosed is found before length
        {u"%a 'b%", {{u"A 'B", u"blank"}}, platform::S_OK, u"blank"},  // blanks, apostrophes: part of names
        {u"%a b%", {{u"ab", u"joined"}}, platform::DISP_E_EXCEPTION, u""},
        {u"%Dup%", {{u"DUP", u"first"}, {u"dup", u"second"}}, platform::S_OK, u"first"},
        {u"[%APPID%]", {{u"APPID", u""}}, platform::S_OK, u"[]"},
        {u"a%X%b", {{u"X", u"50%"}}, platform::S_OK, u"a50%b"},  // inserted "%" is not scanned
        {u"%X%", {{u"X", u"%Y%"}, {u"Y", u"no"}}, platform::S_OK, u"%Y%"},
        {u"%X%%X%", {{u"X", u"x"}}, platform::S_OK, u"xx"},
        // Characters of one and two units, next to placeholders and percent signs.
        {u"\u00e9t\u00e9 \U0001F600%X%\U0001F600%%\u4e2d", {{u"X", u"\U0001F601"}}, platform::S_OK,
         u"\u00e9t\u00e9 \U0001F600\U0001F601\U0001F600%\u4e2d"},
        {u"%\U0001F600%", {{u"\U0001F600", u"smile"}}, platform::S_OK, u"smile"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(host::Utf8FromUtf16(row.text));
        CRegObject registrar;
        Fill(registrar, row.pairs);
        const std::size_t live = host::LiveTaskAllocations();
        const Expansion expansion = Expand(registrar, row.text);
        EXPECT_EQ(expansion.result, row.result);
        EXPECT_EQ(expansion.text, row.expanded);
        EXPECT_EQ(host::LiveTaskAllocations(), live);
    }
}

// Collects what an expansion reports, as (source offset, source units, expanded offset, expanded units).
class SubstitutionLog final : public IExpansionObserver {
public:
    void Substituted(const ExpansionSubstitution& substitution) override {
        entries.push_back({substitution.sourceOffset, substitution.sourceUnits, substitution.expandedOffset,
                           substitution.expandedUnits});
    }
    std::vector<std::vector<std::size_t>> entries;
};

// Every placeholder and every "%%" is reported where it stood and where its replacement went, so that
// each stretch between them keeps its offset difference; a failed expansion reports those before it.
TEST(ScriptExpansion, ObserverIsToldOfEverySubstitution) {
    struct Row {
        std::u16string text;
        Pairs pairs;
        std::vector<std::vector<std::size_t>> entries;
    };
    const Row rows[] = {
        {u"plain text", {}, {}},
        {u"s '%MODULE%' x", {{u"Module", u"C:\\a.dll"}}, {{3, 8, 3, 8}}},
        {u"%A%-%B%", {{u"A", u"long value"}, {u"B", u""}}, {{0, 3, 0, 10}, {4, 3, 11, 0}}},
        {u"100%% %A%", {{u"A", u"v"}}, {{3, 2, 3, 1}, {6, 3, 5, 1}}},
        {u"\U0001F600%A%", {{u"A", u"\U0001F601"}}, {{2, 3, 2, 2}}},
        {u"%A% %NOSUCH%", {{u"A", u"v"}}, {{0, 3, 0, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(host::Utf8FromUtf16(row.text));
        CRegObject registrar;
        Fill(registrar, row.pairs);
        CRegScriptRunner runner(&registrar);
        SubstitutionLog log;
        runner.ObserveExpansion(&log);
        char16_t* out = nullptr;
        static_cast<void>(runner.ExpandScript(row.text.c_str(), &out));
        platform::CoTaskMemFree(out);
        EXPECT_EQ(log.entries, row.entries);
    }
}

TEST(ScriptExpansion, NullArgumentsAreRefused) {
    CRegObject registrar;
    CRegScriptRunner runner(&registrar);
    char16_t* out = nullptr;
    EXPECT_EQ(runner.ExpandScript(nullptr, &out), platform::E_POINTER);
    EXPECT_EQ(runner.ExpandScript(u"text", nullptr), platform::E_POINTER);
}

// The room asked for follows the length of the whole text, and running out of memory at creation or
// while growing fails the expansion without keeping anything.
TEST(ScriptExpansion, MemoryRequestsAndRefusals) {
    const std::u16string long_value(200, u'v');
    const std::u16string text49(49, u't');
    const std::u16string text50(50, u't');
    const std::u16string placeholder50 = u"%X%" + std::u16string(47, u't');
    constexpr std::size_t kNone = SIZE_MAX;
    struct Row {
        std::u16string text;
        std::size_t refused;
        platform::HRESULT result;
        std::vector<std::size_t> requests;  // bytes
    };
    const Row rows[] = {
        {text49, kNone, platform::S_OK, {2000}},
        {text50, kNone, platform::S_OK, {200}},
        {placeholder50, kNone, platform::S_OK, {200, 800}},  // 100 units doubled twice for 200 + terminator
        {text50, 0, platform::E_OUTOFMEMORY, {200}},
        {placeholder50, 1, platform::E_OUTOFMEMORY, {200, 800}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.text.size() << " units, request " << row.refused << " refused");
        CRegObject registrar;
        Fill(registrar, {{u"X", long_value}});
        const std::size_t live = host::LiveTaskAllocations();
        Expansion expansion;
        std::vector<std::size_t> requests;
        {
            AllocationProbe probe(AllocationProbe::RefuseRequest(row.refused));
            expansion = Expand(registrar, row.text);
            requests = probe.Requests();
        }
        EXPECT_EQ(expansion.result, row.result);
        if (platform::Succeeded(row.result)) {
            EXPECT_EQ(expansion.text.size(), row.text == placeholder50 ? 247u : row.text.size());
        }
        EXPECT_EQ(requests, row.requests);
        EXPECT_EQ(host::LiveTaskAllocations(), live);
    }
}

}  // namespace
