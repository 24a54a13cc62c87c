// Fault injection over the registration script, run as the library runs it and through the host
// library's exports: every registry call and every task allocation fails in turn, and a few faults
// persist through the whole run.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/reliability/fault_campaign.h"
#include "tests/reliability/library_copy.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/executed_image.h"
#include "tests/support/temp_folder.h"

namespace reliability {
namespace {

using platform::ERROR_ACCESS_DENIED;
using platform::ERROR_FILE_NOT_FOUND;
using platform::ERROR_NOT_ENOUGH_MEMORY;

constexpr char kLibraryPath[] = "C:\\Program Files\\Vorlen's Tools\\VorlenEventLogMessages.dll";
constexpr char kOldLibraryPath[] = "D:\\Old\\VorlenEventLogMessages.dll";

// Not found matters on its own: an open that finds nothing is an absent key, a value not found is gone.
const std::vector<platform::LSTATUS> kCodes = {ERROR_ACCESS_DENIED, ERROR_NOT_ENOUGH_MEMORY, ERROR_FILE_NOT_FOUND};

std::vector<StartState> RegisterStates() {
    return {{"source absent", false, 0, false, ""},
            {"stale source with extra values and subkeys", true, 0xF, true, kOldLibraryPath}};
}

std::vector<StartState> UnregisterStates() {
    return {{"source absent", false, 0, false, ""},
            {"source registered", true, 0xF, false, ""},
            {"source registered with extra values and subkeys", true, 0xF, true, ""}};
}

// Every registry call (with each of `codes`) and every task allocation fails in turn, from each start
// state of both modes.
void FailEachCallAndAllocation(FaultCampaign& campaign, const std::vector<platform::LSTATUS>& codes) {
    for (const StartState& start : RegisterStates()) {
        campaign.FailEachRegistryCall(start, true, codes);
        campaign.FailEachAllocation(start, true);
    }
    for (const StartState& start : UnregisterStates()) {
        campaign.FailEachRegistryCall(start, false, codes);
        campaign.FailEachAllocation(start, false);
    }
}

void PrintTotals(const char* what, const CampaignTotals& totals) {
    std::cout << "[ faults   ] " << what << ": " << totals.registryFaults << " registry faults and "
              << totals.allocationFaults << " allocation faults injected\n";
}

class FaultInjection : public test_support::FreshRegistryTest<> {
protected:
    void TearDown() override {
        host::SetRegistryFaultHook({});
        host::SetAllocationFaultHook({});
        FreshRegistryTest::TearDown();
    }
};

TEST_F(FaultInjection, EveryFaultOfTheScriptTextRunGivesTheResultAndRegistryTheRulesGive) {
    const std::u16string script = RegistrationScript();
    ASSERT_FALSE(script.empty());
    const std::u16string path = host::Utf16FromUtf8(kLibraryPath);
    CampaignTotals totals;
    FaultCampaign campaign([&](bool registerMode) { return RunRegistrationText(script, path, registerMode); },
                           kLibraryPath, totals);
    FailEachCallAndAllocation(campaign, kCodes);
    PrintTotals("script text", totals);
}

// A fault that stays for the whole run also meets the unregister pass that follows a failed register
// pass. Rows: which calls fail (all the time), mode, start, result, registry after.
TEST_F(FaultInjection, PersistingFaultsAndWhatTheyLeave) {
    const std::u16string script = RegistrationScript();
    const std::u16string path = host::Utf16FromUtf8(kLibraryPath);
    struct Row {
        const char* what;
        std::function<bool(const host::RegistryCall&)> fails;
        bool registerMode;
        StartState start;
        platform::HRESULT result;
        std::string after;
    };
    const auto value = [](const char16_t* function, const char16_t* name) {
        return [function, name](const host::RegistryCall& call) {
            return host::Utf16FromUtf8(call.function) == function && call.valueName == name;
        };
    };
    const StartState absent{"source absent", false, 0, false, ""};
    const StartState registered{"source registered", true, 0xF, false, ""};
    const platform::HRESULT denied = platform::HResultFromWin32(ERROR_ACCESS_DENIED);
    const std::vector<Row> rows = {
        {"the last value can never be written: the unregister pass removes the rest",
         value(u"RegSetValueExW", u"TypesSupported"), true, absent, denied,
         SourceState(false, 0, false, kLibraryPath)},
        {"the source key can never be created", [](const host::RegistryCall& call) {
             return call.function == "RegCreateKeyExW" && SamePath(call.path, kSourceKey16);
         }, true, absent, denied, SourceState(false, 0, false, kLibraryPath)},
        {"no key may ever be deleted: unregistering keeps the key, its values gone",
         [](const host::RegistryCall& call) { return call.function.rfind("RegDeleteKey", 0) == 0; }, false,
         registered, denied, SourceState(true, 0, false, kLibraryPath)},
        // The pass after the failed register pass is an ordinary unregister walk: it stops at the first
        // value it cannot delete, and what the two passes did stays.
        {"the second value can be neither written nor deleted: the source key stays, emptied",
         [](const host::RegistryCall& call) { return call.valueName == u"CategoryMessageFile"; }, true, absent,
         denied, SourceState(true, 0, false, kLibraryPath)},
        {"the third value cannot be written, the first not deleted: the source key keeps the first two",
         [value](const host::RegistryCall& call) {
             return value(u"RegSetValueExW", u"EventMessageFile")(call) ||
                    value(u"RegDeleteValueW", u"CategoryCount")(call);
         }, true, absent, denied, SourceState(true, 0x3, false, kLibraryPath)},
        // An explicit unregister stops at the same place.
        {"unregistering stops at a value it cannot delete: the source key keeps the rest",
         value(u"RegDeleteValueW", u"CategoryMessageFile"), false, registered, denied,
         SourceState(true, 0xE, false, kLibraryPath)},
    };
    for (const Row& row : rows) {
        LoadRegistry(SourceState(row.start.present, row.start.values, row.start.extras, kLibraryPath));
        host::SetRegistryFaultHook([&row](const host::RegistryCall& call) -> platform::LSTATUS {
            return row.fails(call) ? ERROR_ACCESS_DENIED : platform::ERROR_SUCCESS;
        });
        const std::size_t liveBefore = host::LiveTaskAllocations();
        const platform::HRESULT hr = RunRegistrationText(script, path, row.registerMode);
        host::SetRegistryFaultHook({});
        const std::string after = host::ExportRegistryText();
        EXPECT_EQ(Hex(hr), Hex(row.result)) << row.what;
        EXPECT_EQ(host::OpenHandleCount(), 0u) << row.what;
        EXPECT_EQ(host::LiveTaskAllocations(), liveBefore) << row.what;
        EXPECT_EQ(after, Canonical(row.after)) << row.what << "\nACTUAL:\n" << after;
    }
}

// ---- Through the host library's exports -------------------------------------------------------------

TEST_F(FaultInjection, EveryFaultThroughTheExportsGivesTheResultAndRegistryTheRulesGive) {
    const LibraryCopy library;
    ASSERT_TRUE(library.Ready()) << ::dlerror();
    CampaignTotals totals;
    FaultCampaign campaign(
        [&](bool registerMode) {
            const platform::HRESULT hr = library.Run(registerMode);
            EXPECT_EQ(host::OpenModuleCount(), 0u);
            return hr;
        },
        library.Path(), totals);
    // One fault code per call is enough here: the script text campaign covers the codes.
    FailEachCallAndAllocation(campaign, {ERROR_ACCESS_DENIED});
    PrintTotals("exports", totals);
}

// ---- Through the executed Windows DLL ------------------------------------------------------------------
// The same campaign through the DLL's own code, run by the image loader from a folder whose name holds an
// apostrophe. A refused task allocation makes the DLL throw, and the loader unwinds that exception to
// the DLL's own handler, so allocation faults give the host library's results too.
TEST_F(FaultInjection, EveryFaultThroughTheExecutedDllGivesTheResultAndRegistryTheRulesGive) {
    const auto dll = test_support::Win64Dll();
    if (!dll) GTEST_SKIP() << "VORLEN_WIN64_DLL is not set";
    const test_support::TempFolder folder("vorlen-reliability");
    const auto file = folder.Path() / "it's here" / "VorlenEventLogMessages.dll";
    ASSERT_TRUE(test_support::CopyFileTo(*dll, file));
    test_support::ExecutedImage image(file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    CampaignTotals totals;
    FaultCampaign campaign(
        [&](bool registerMode) {
            const platform::HRESULT hr = image.Run(registerMode);
            EXPECT_EQ(host::OpenModuleCount(), 0u);
            return hr;
        },
        file.string(), totals);
    FailEachCallAndAllocation(campaign, {ERROR_ACCESS_DENIED});
    PrintTotals("executed DLL", totals);
    EXPECT_GT(totals.registryFaults, 0);
    EXPECT_GT(totals.allocationFaults, 0);
}

}  // namespace
}  // namespace reliability
