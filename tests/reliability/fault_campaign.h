// Fault campaigns over one registration run: trace a clean run, then fail each registry call and each
// task allocation of it in turn, and compare result and registry with what the failure rules give.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/reliability/reliability_support.h"
#include "tests/support/allocation_probe.h"

namespace reliability {

using platform::HRESULT;
using platform::LSTATUS;

// One registration run in the chosen mode, through whichever front door the campaign drives.
using Run = std::function<HRESULT(bool registerMode)>;

struct TracedCall {
    std::string function;
    std::u16string path;
    std::u16string valueName;
    LSTATUS result;
};

// A starting registry: the source absent, or present with some of its values (written from
// `valuesPath`) and, with `extras`, a foreign value and subkeys.
struct StartState {
    const char* name;
    bool present;
    unsigned values;
    bool extras;
    std::string valuesPath;
};

// What the failure rules give for one injected fault. An empty `registry` asks only that the source
// key hold its four values as registering writes them (a best-effort tree delete may leave extras).
struct Expectation {
    HRESULT result;
    std::string registry;
    const char* rule;
};

struct CampaignTotals {
    int registryFaults = 0;
    int allocationFaults = 0;
};

inline bool SamePath(const std::u16string& a, const char16_t* b) { return platform::lstrcmpiW(a.c_str(), b) == 0; }

inline std::vector<TracedCall> TraceRun(const Run& run, bool registerMode, HRESULT& result) {
    std::vector<TracedCall> calls;
    host::SetRegistryTraceHook([&](const host::RegistryCall& call, LSTATUS status) {
        calls.push_back({std::string(call.function), call.path, call.valueName, status});
    });
    result = run(registerMode);
    host::SetRegistryTraceHook({});
    return calls;
}

class FaultCampaign {
public:
    FaultCampaign(Run run, std::string libraryPath, CampaignTotals& totals)
        : run(std::move(run)), libraryPath(std::move(libraryPath)), totals(totals) {}

    // Fails every registry call of a clean run from `start` in turn, once with each of `codes`.
    void FailEachRegistryCall(const StartState& start, bool registerMode, const std::vector<LSTATUS>& codes) {
        const std::string startDocument = Document(start);
        LoadRegistry(startDocument);
        HRESULT cleanResult = platform::E_UNEXPECTED;
        const std::vector<TracedCall> clean = TraceRun(run, registerMode, cleanResult);
        ASSERT_EQ(cleanResult, platform::S_OK) << start.name;
        const std::string cleanFinal = host::ExportRegistryText();
        ASSERT_FALSE(clean.empty());
        for (std::size_t index = 0; index < clean.size(); ++index) {
            for (const LSTATUS code : codes) {
                const Expectation expected = registerMode ? ExpectRegister(clean, index, code, start, cleanFinal)
                                                          : ExpectUnregister(clean, index, code, start, cleanFinal);
                RunWithRegistryFault(startDocument, registerMode, index, code, expected,
                                     Describe(start, registerMode, clean[index], index, code));
            }
        }
    }

    // Refuses every task allocation of a clean run from `start` in turn: E_OUTOFMEMORY, nothing changed.
    void FailEachAllocation(const StartState& start, bool registerMode) {
        const std::string startDocument = Document(start);
        LoadRegistry(startDocument);
        HRESULT cleanResult = platform::E_UNEXPECTED;
        std::size_t requests = 0;
        {
            AllocationProbe probe;
            cleanResult = run(registerMode);
            requests = probe.Requests().size();
        }
        ASSERT_EQ(cleanResult, platform::S_OK) << start.name;
        ASSERT_GT(requests, 0u);
        const std::string unchanged = Canonical(startDocument);
        for (std::size_t refused = 1; refused <= requests; ++refused) {
            LoadRegistry(startDocument);
            const std::size_t liveBefore = host::LiveTaskAllocations();
            HRESULT hr = platform::E_UNEXPECTED;
            {
                AllocationProbe probe(AllocationProbe::RefuseRequest(refused - 1));
                hr = run(registerMode);
            }
            const std::string context = std::string(start.name) + (registerMode ? ", register" : ", unregister") +
                                        ", allocation " + std::to_string(refused) + " refused";
            EXPECT_EQ(Hex(hr), Hex(platform::E_OUTOFMEMORY)) << context;
            EXPECT_EQ(host::OpenHandleCount(), 0u) << context;
            EXPECT_EQ(host::LiveTaskAllocations(), liveBefore) << context;
            EXPECT_EQ(host::ExportRegistryText(), unchanged) << context;
            ++totals.allocationFaults;
        }
    }

private:
    std::string Document(const StartState& start) const {
        return SourceState(start.present, start.values, start.extras,
                           start.valuesPath.empty() ? libraryPath : start.valuesPath);
    }

    std::string Source(bool present, unsigned values, bool extras) const {
        return Canonical(SourceState(present, values, extras, libraryPath));
    }

    static std::string Describe(const StartState& start, bool registerMode, const TracedCall& call, std::size_t index,
                                LSTATUS code) {
        return std::string(start.name) + (registerMode ? ", register" : ", unregister") + ": call " +
               std::to_string(index + 1) + " " + call.function + " " + host::Utf8FromUtf16(call.path) +
               (call.valueName.empty() ? "" : " value " + host::Utf8FromUtf16(call.valueName)) + " fails with " +
               std::to_string(code);
    }

    // Register mode, by the failed call of the clean trace.
    Expectation ExpectRegister(const std::vector<TracedCall>& clean, std::size_t index, LSTATUS code,
                               const StartState& start, const std::string& cleanFinal) const {
        const TracedCall& call = clean[index];
        // The ForceRemove tree delete: from the first open of the source key to the deletion of that key.
        std::size_t first = clean.size();
        std::size_t last = clean.size();
        for (std::size_t i = 0; i < clean.size(); ++i) {
            if (clean[i].function == "RegOpenKeyExW" && SamePath(clean[i].path, kSourceKey16)) {
                first = i;
                break;
            }
        }
        if (first < clean.size()) {
            last = first;
            if (clean[first].result == platform::ERROR_SUCCESS) {
                while (last < clean.size() && !(clean[last].function.rfind("RegDeleteKey", 0) == 0 &&
                                                 SamePath(clean[last].path, kSourceKey16))) {
                    ++last;
                }
            }
        }
        if (index >= first && index <= last) {
            // A failed tree delete is ignored; the key is opened (or created) and written all the same.
            return {platform::S_OK, start.present ? std::string() : cleanFinal, "ForceRemove's tree delete is ignored"};
        }
        if (call.function == "RegCloseKey") {
            return {platform::S_OK, cleanFinal, "the close at a block's end is not looked at"};
        }
        if (call.function == "RegOpenKeyExW") {
            return {platform::S_OK, cleanFinal, "a failed open falls back to read-only, then to create"};
        }
        if (call.function == "RegCreateKeyExW" || call.function == "RegSetValueExW") {
            // The fault is met once: the unregister walk of the block that follows meets none.
            return {platform::HResultFromWin32(code), Source(false, 0, false),
                    "a failed create or write fails the pass; the unregister pass removes the source"};
        }
        ADD_FAILURE() << "no rule for register call " << call.function;
        return {};
    }

    // Unregister mode from a source absent, or present with its four values (and perhaps extras).
    Expectation ExpectUnregister(const std::vector<TracedCall>& clean, std::size_t index, LSTATUS code,
                                 const StartState& start, const std::string& cleanFinal) const {
        const TracedCall& call = clean[index];
        const std::string unchanged = Canonical(Document(start));
        unsigned deletedBefore = 0;
        bool openedBefore = false;
        for (std::size_t i = 0; i < index; ++i) {
            if (clean[i].function == "RegDeleteValueW") ++deletedBefore;
            if (clean[i].function == "RegOpenKeyExW" && clean[i].path == call.path) openedBefore = true;
        }
        // Values from `deletedBefore` on are still there.
        const unsigned remaining = (0xFu << deletedBefore) & 0xFu;
        const HRESULT failure = platform::HResultFromWin32(code);
        if (call.function == "RegOpenKeyExW" && openedBefore) {
            return {failure, Source(true, remaining, start.extras), "opening the key to delete a value fails"};
        }
        if (call.function == "RegOpenKeyExW") {
            if (code == platform::ERROR_FILE_NOT_FOUND) {
                return {platform::S_OK, unchanged, "a key not found is absent: nothing below it is removed"};
            }
            return {failure, unchanged, "a key open that fails otherwise is returned once its block was read"};
        }
        if (call.function == "RegDeleteValueW") {
            if (code == platform::ERROR_FILE_NOT_FOUND) {
                // The value counts as gone; a childless key is deleted with it, a key with subkeys keeps it.
                return {platform::S_OK, start.extras ? Source(true, 1u << deletedBefore, true) : cleanFinal,
                        "a value not found is not an error"};
            }
            return {failure, Source(true, remaining, start.extras), "a failed value delete is returned at once"};
        }
        if (call.function == "RegCloseKey" && index > 0 && clean[index - 1].function == "RegDeleteValueW") {
            return {platform::S_OK, cleanFinal, "the close of the value handle is not looked at"};
        }
        if (call.function == "RegCloseKey") {
            if (SamePath(call.path, kSourceKey16)) {
                return {failure, Source(true, 0, start.extras), "a failed close of a key entry is returned"};
            }
            return {failure, cleanFinal, "a failed close of a key entry is returned"};
        }
        if (call.function == "RegQueryInfoKeyW") {
            if (SamePath(call.path, kSourceKey16) && start.extras) {
                // Taken for childless, the key is deleted, which the registry refuses while it has subkeys.
                return {platform::HResultFromWin32(platform::ERROR_ACCESS_DENIED), cleanFinal,
                        "a failed subkey query reads as no subkeys"};
            }
            return {platform::S_OK, cleanFinal, "a failed subkey query reads as no subkeys"};
        }
        if (call.function.rfind("RegDeleteKey", 0) == 0) {
            return {failure, Source(true, 0, start.extras), "a failed key delete is returned"};
        }
        ADD_FAILURE() << "no rule for unregister call " << call.function;
        return {};
    }

    void RunWithRegistryFault(const std::string& startDocument, bool registerMode, std::size_t index, LSTATUS code,
                              const Expectation& expected, const std::string& context) {
        LoadRegistry(startDocument);
        const std::uint64_t target = host::RegistryCallCount() + index + 1;
        host::SetRegistryFaultHook([target, code](const host::RegistryCall& call) -> LSTATUS {
            return call.number == target ? code : platform::ERROR_SUCCESS;
        });
        const std::size_t liveBefore = host::LiveTaskAllocations();
        const HRESULT hr = run(registerMode);
        host::SetRegistryFaultHook({});
        const std::string after = host::ExportRegistryText();
        EXPECT_EQ(Hex(hr), Hex(expected.result)) << context << " (" << expected.rule << ")";
        EXPECT_EQ(host::OpenHandleCount(), 0u) << context;
        EXPECT_EQ(host::LiveTaskAllocations(), liveBefore) << context;
        if (expected.registry.empty()) {
            EXPECT_NE(host::ExportRegistryText(kSourceKey).find(SourceValueLine(3, libraryPath)), std::string::npos)
                << context << "\n" << after;
        } else {
            EXPECT_EQ(after, expected.registry) << context << " (" << expected.rule << ")\nACTUAL:\n"
                                                << after << "EXPECTED:\n" << expected.registry;
        }
        ++totals.registryFaults;
    }

    Run run;
    std::string libraryPath;
    CampaignTotals& totals;
};

}  // namespace reliability
