// Tests of CRegObject: the inert IUnknown operations and running script texts against the host registry.
#include "engine/registrar/registrar.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/host/host_control.h"
#include "tests/support/allocation_probe.h"
#include "tests/support/registry_fixture.h"

namespace {

// The reference calls are checked twice in a row because the answers are constants and not a
// count: AddRef gives 1 both times and Release gives 0 both times. QueryInterface must leave the
// caller's pointer as it was and not null it, which is why object starts out pointing at a real
// variable.
TEST(Registrar, UnknownOperationsAreInert) {
    CRegObject registrar;
    const platform::IID anyInterface{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    int untouched = 0;
    void* object = &untouched;
    EXPECT_EQ(registrar.QueryInterface(anyInterface, &object), platform::E_NOTIMPL);
    EXPECT_EQ(object, &untouched);
    EXPECT_EQ(registrar.AddRef(), 1u);
    EXPECT_EQ(registrar.AddRef(), 1u);
    EXPECT_EQ(registrar.Release(), 0u);
    EXPECT_EQ(registrar.Release(), 0u);
    // Releasing frees nothing: the object still works.
    EXPECT_EQ(registrar.AddSubstitution(u"A", u"1"), platform::S_OK);
    EXPECT_EQ(registrar.Substitutions().Count(), 1);
}

using test_support::Canonical;

// These blocks end in one line break, so the rows join two of them with an extra "\n" to get the
// blank line between keys.
const std::string kExisting =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Existing]\n"
    "\"Kept\"=\"yes\"\n";
// Backslashes are doubled as registry export text requires, but the quote in it's is single: the
// script carries it doubled, and running the script must reduce it to one.
const std::string kVorlen =
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorlen]\n"
    "\"Path\"=\"C:\\\\x\\\\it's.dll\"\n";

// A script whose %MODULE_RAW% becomes a value; run to completion it changes HKLM\SOFTWARE\Vorlen.
const std::u16string kModuleScript =
    u"HKLM\r\n{\r\n\tNoRemove SOFTWARE\r\n\t{\r\n\t\tVorlen\r\n\t\t{\r\n"
    u"\t\t\tval Path = s '%MODULE_RAW%'\r\n\t\t}\r\n\t}\r\n}\r\n";

// Each row runs one script and compares the whole exported registry, so a stray change outside the
// expected key fails too.
TEST(Registrar, RunScriptTextExpandsThenRuns) {
    // Module_Raw holds the path with its quote doubled because it is expanded inside a quoted
    // script string, where a single quote would end the string early. The script asks for
    // MODULE_RAW, so the lookup must also ignore case.
    const std::vector<std::pair<std::u16string, std::u16string>> standard = {
        {u"APPID", u""}, {u"Module", u"C:\\x\\it's.dll"}, {u"Module_Raw", u"C:\\x\\it''s.dll"}};
    struct Row {
        const char* what;
        std::string before;
        std::u16string script;
        bool registerMode;
        bool refuseMemory;
        platform::HRESULT result;
        std::string after;
    };
    const Row rows[] = {
        {"register", kExisting, kModuleScript, true, false, platform::S_OK, kExisting + "\n" + kVorlen},
        {"unregister", kExisting + "\n" + kVorlen, kModuleScript, false, false, platform::S_OK, kExisting},
        {"empty text", kExisting, u"", true, false, platform::S_OK, kExisting},
        // The failed expansions below would delete or create keys if anything ran.
        {"unknown name", kExisting, u"HKLM { NoRemove SOFTWARE { ForceRemove Existing = s '%NOSUCH%' } }", true,
         false, platform::DISP_E_EXCEPTION, kExisting},
        {"unclosed", kExisting + "\n" + kVorlen, kModuleScript + u"%", false, false, platform::DISP_E_EXCEPTION,
         kExisting + "\n" + kVorlen},
        {"name too long", kExisting,
         u"HKLM { NoRemove SOFTWARE { Made { val x = s '%" + std::u16string(32, u'M') + u"%' } } }", true, false,
         platform::E_FAIL, kExisting},
        {"no memory", kExisting + "\n" + kVorlen, kModuleScript, false, true, platform::E_OUTOFMEMORY,
         kExisting + "\n" + kVorlen},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The order matters: nothing else in the loop loads the registry, so the before text must
        // be the last one to go through Canonical.
        const std::string expected = Canonical(row.after);
        const std::string before = Canonical(row.before);
        const std::size_t live = host::LiveTaskAllocations();
        {
            // The block ends the registrar and the probe before the counts below are compared, so
            // the substitutions are already freed by then.
            CRegObject registrar;
            for (const auto& [name, value] : standard) {
                ASSERT_EQ(registrar.AddSubstitution(name.c_str(), value.c_str()), platform::S_OK);
            }
            // The probe is created after the substitutions are added; RefuseAll therefore hits
            // only what RunScriptText requests.
            AllocationProbe probe(row.refuseMemory ? AllocationProbe::RefuseAll() : AllocationProbe::Policy{});
            EXPECT_EQ(registrar.RunScriptText(row.script.c_str(), row.registerMode), row.result);
        }
        EXPECT_EQ(host::ExportRegistryText(), expected);
        // A failed run must change nothing. This also catches a failing row whose after text was
        // written differently from its before text.
        if (platform::Failed(row.result)) {
            EXPECT_EQ(host::ExportRegistryText(), before);
        }
        EXPECT_EQ(host::LiveTaskAllocations(), live);
        EXPECT_EQ(host::OpenHandleCount(), 0u);
    }
}

TEST(Registrar, RunScriptTextRefusesNullText) {
    host::ResetRegistry();
    CRegObject registrar;
    EXPECT_EQ(registrar.RunScriptText(nullptr, true), platform::E_POINTER);
    EXPECT_EQ(host::OpenHandleCount(), 0u);
}

}  // namespace
