// Fuzz target: expands arbitrary UTF-16 text with a small fixed substitution table, optionally with one
// task allocation refused, and compares result and text with the reference model of the expansion
// rules that the engine tests use too; nothing may leak, whatever the outcome.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "fuzz/fuzz_text.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/support/script_reference_model.h"

namespace {

struct Substitution {
    const char16_t* name;
    const char16_t* value;
};

// An empty value, a doubled apostrophe and a percent sign that must not be scanned again, a name with
// a blank, a name of the longest length allowed, and a duplicate name whose first entry wins.
constexpr Substitution kTable[] = {
    {u"APPID", u""},
    {u"Module", u"C:\\Program Files\\a''b\\%x%.dll"},
    {u"Module_Raw", u"C:\\Program Files\\a''b\\%x%.dll"},
    {u"Q", u"50%"},
    {u"a b", u"sp ace"},
    {u"N234567890123456789012345678901", u"longest"},
    {u"q", u"second"},
};

CRegObject& Registrar() {
    static CRegObject* registrar = [] {
        auto* made = new CRegObject();
        for (const Substitution& pair : kTable) {
            if (made->AddSubstitution(pair.name, pair.value) != platform::S_OK) fuzz::Fail("table not built");
        }
        return made;
    }();
    return *registrar;
}

// The substitution of `name` in kTable: the first pair whose name matches without case.
const char16_t* TableLookup(const char16_t* name) {
    for (const Substitution& pair : kTable) {
        if (platform::lstrcmpiW(pair.name, name) == 0) return pair.value;
    }
    return nullptr;
}

// Collects the substitutions an expansion reports.
class SubstitutionLog final : public IExpansionObserver {
public:
    void Substituted(const ExpansionSubstitution& substitution) override { entries.push_back(substitution); }
    std::vector<ExpansionSubstitution> entries;
};

// The reported substitutions account for the whole expanded text: each replaces a stretch that opens
// and closes with "%", and the text between them is the source's, unit for unit.
void CheckSubstitutions(const std::u16string& source, const std::u16string& expanded,
                        const std::vector<ExpansionSubstitution>& entries) {
    std::size_t sourceAt = 0;
    std::size_t expandedAt = 0;
    const auto checkPlain = [&](std::size_t sourceEnd, std::size_t expandedEnd) {
        fuzz::Check(sourceEnd >= sourceAt && expandedEnd >= expandedAt && sourceEnd - sourceAt == expandedEnd - expandedAt &&
                        source.compare(sourceAt, sourceEnd - sourceAt, expanded, expandedAt, expandedEnd - expandedAt) == 0,
                    "text between substitutions differs from the source");
    };
    for (const ExpansionSubstitution& entry : entries) {
        checkPlain(entry.sourceOffset, entry.expandedOffset);
        fuzz::Check(entry.sourceUnits >= 2 && entry.sourceOffset + entry.sourceUnits <= source.size() &&
                        source[entry.sourceOffset] == u'%' && source[entry.sourceOffset + entry.sourceUnits - 1] == u'%',
                    "a substitution does not replace a stretch between percent signs");
        fuzz::Check(entry.expandedOffset + entry.expandedUnits <= expanded.size(), "a substitution leaves the text");
        sourceAt = entry.sourceOffset + entry.sourceUnits;
        expandedAt = entry.expandedOffset + entry.expandedUnits;
    }
    checkPlain(source.size(), expanded.size());
}

}  // namespace

// The first byte chooses a task allocation to refuse (1 to 3: the buffer, its first and second growth)
// or none; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    CRegObject& registrar = Registrar();
    const std::size_t refused = data[0] % 8 >= 5 ? data[0] % 8 - 4 : 0;
    const std::u16string text = fuzz::TextFromBytes(data + 1, size - 1);

    const script_model::Expansion model = script_model::Expand(text.c_str(), TableLookup);
    const platform::HRESULT modelResult = model.result;
    const std::u16string& expected = model.text;

    const std::size_t liveBefore = host::LiveTaskAllocations();
    std::size_t requests = 0;
    bool refusedOne = false;
    host::SetAllocationFaultHook([&](std::size_t) {
        if (++requests != refused) return true;
        refusedOne = true;
        return false;
    });
    CRegScriptRunner runner(&registrar);
    SubstitutionLog log;
    runner.ObserveExpansion(&log);
    char16_t* out = reinterpret_cast<char16_t*>(&registrar);  // must be reset to null on failure
    const platform::HRESULT hr = runner.ExpandScript(text.c_str(), &out);
    host::SetAllocationFaultHook({});

    if (refusedOne) {
        fuzz::Check(hr == platform::E_OUTOFMEMORY, "a refused allocation did not give E_OUTOFMEMORY");
    } else {
        fuzz::Check(hr == modelResult, "result differs from the expansion rules");
        fuzz::Check(runner.Cursor() - text.c_str() == model.stoppedAt, "cursor differs from the expansion rules");
    }
    if (hr == platform::S_OK) {
        fuzz::Check(out != nullptr && std::u16string(out) == expected, "text differs from the expansion rules");
        CheckSubstitutions(text, expected, log.entries);
        platform::CoTaskMemFree(out);
    } else {
        fuzz::Check(out == nullptr, "a failed expansion handed out a text");
    }
    if (hr == platform::DISP_E_EXCEPTION || hr == platform::E_FAIL) {
        const ScriptStop& stop = runner.Stop();
        fuzz::Check(stop.expected != ScriptExpectation::None && stop.at >= text.c_str() &&
                        stop.at < text.c_str() + text.size() && *stop.at == u'%',
                    "a malformed placeholder left no record at its percent sign");
    }
    fuzz::Check(host::LiveTaskAllocations() == liveBefore, "expansion leaked a task allocation");
    return 0;
}
