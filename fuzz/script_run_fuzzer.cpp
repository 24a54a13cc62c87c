// Fuzz target: runs arbitrary UTF-16 text as a registry script, with the standard substitutions, in
// register and in unregister mode against a fresh host registry, optionally with one registry call or
// one task allocation failing; every run must end with no key handle open and nothing leaked, and
// every stop on a malformed script must leave its record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "fuzz/fuzz_registry.h"
#include "fuzz/fuzz_text.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

constexpr char16_t kSource[] = u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Vorlen Network Service";

std::vector<platform::BYTE> Dword(std::uint32_t number) {
    return {static_cast<platform::BYTE>(number), static_cast<platform::BYTE>(number >> 8),
            static_cast<platform::BYTE>(number >> 16), static_cast<platform::BYTE>(number >> 24)};
}

using fuzz::StateKey;

// Starting registries: empty; the event log's keys; a registered source with extra values and a
// subkey, and a key of the current user; the same with the event log's System key closed to writes.
// Built into the registry directly: reading them as registry text each time cost more than the runs.
const std::vector<StateKey>& StateKeys(std::size_t state) {
    static const std::vector<StateKey> kStates[] = {
        {},
        {{u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System", {}}},
        {{kSource, {{u"CategoryCount", platform::REG_DWORD, Dword(4)}, {u"Extra", platform::REG_SZ, fuzz::StringValue(u"x")}}},
         {std::u16string(kSource) + u"\\Sub", {}},
         {u"HKEY_CURRENT_USER\\K", {{u"", platform::REG_SZ, fuzz::StringValue(u"default")}, {u"A", platform::REG_BINARY, {1, 2}}}},
         {u"HKEY_CURRENT_USER\\K\\L\\M", {}}},
        {{kSource, {{u"TypesSupported", platform::REG_DWORD, Dword(7)}}}},
    };
    return kStates[state];
}

struct Setup {
    std::size_t state;
    std::uint64_t failingCall;        // 0: none
    std::size_t failingAllocation;    // 0: none
};

// Bits 0-1 choose the starting registry, bits 2-5 a registry call to fail, bits 6-7 an allocation.
Setup SetupFromByte(std::uint8_t byte) {
    return Setup{static_cast<std::size_t>(byte & 3u), static_cast<std::uint64_t>((byte >> 2) & 15u),
                 static_cast<std::size_t>(byte >> 6)};
}

void LoadState(std::size_t state) {
    fuzz::LoadState(StateKeys(state));
    if (state == 3) host::DenyWrites("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System");
}

// RunScriptText's steps, so that the runner's record can be checked: every malformed script that
// stops the expansion or the walk leaves a record of what was expected, at the cursor it stopped on.
platform::HRESULT RunScriptSteps(CRegObject& registrar, const std::u16string& text, bool registerMode) {
    CRegScriptRunner runner(&registrar);
    char16_t* expanded = nullptr;
    platform::HRESULT hr = runner.ExpandScript(text.c_str(), &expanded);
    if (platform::Succeeded(hr)) {
        hr = runner.RunScript(expanded, registerMode);
        fuzz::Check(hr != platform::DISP_E_EXCEPTION ||
                        (runner.Stop().expected != ScriptExpectation::None && runner.Stop().at == runner.Cursor()),
                    "a walk stopped on a malformed script without a record at its cursor");
        platform::CoTaskMemFree(expanded);
    } else {
        fuzz::Check(hr != platform::DISP_E_EXCEPTION || runner.Stop().expected != ScriptExpectation::None,
                    "an expansion stopped on a malformed placeholder without a record");
    }
    return hr;
}

// One run of `text` from a fresh registrar; checks what every run must leave behind.
void RunOnce(const std::u16string& text, bool registerMode, const Setup& setup) {
    const std::size_t liveBefore = host::LiveTaskAllocations();
    const std::uint64_t firstCall = host::RegistryCallCount();
    host::SetRegistryFaultHook([&](const host::RegistryCall& call) -> platform::LSTATUS {
        return setup.failingCall != 0 && call.number == firstCall + setup.failingCall ? platform::ERROR_ACCESS_DENIED
                                                                                      : platform::ERROR_SUCCESS;
    });
    std::size_t requests = 0;
    host::SetAllocationFaultHook([&](std::size_t) { return ++requests != setup.failingAllocation; });
    platform::HRESULT hr = platform::S_OK;
    {
        CRegObject registrar;
        for (const auto& [name, value] : {std::pair{u"APPID", u""}, std::pair{u"Module", u"C:\\x\\it''s.dll"},
                                          std::pair{u"Module_Raw", u"C:\\x\\it''s.dll"}}) {
            if (platform::Succeeded(hr)) hr = registrar.AddSubstitution(name, value);
        }
        if (platform::Succeeded(hr)) hr = RunScriptSteps(registrar, text, registerMode);
    }
    host::SetAllocationFaultHook({});
    host::SetRegistryFaultHook({});
    fuzz::Check(hr == platform::S_OK || platform::Failed(hr), "a run returned a success code other than S_OK");
    fuzz::Check(host::OpenHandleCount() == 0, "a run left a key handle open");
    fuzz::Check(host::LiveTaskAllocations() == liveBefore, "a run leaked a task allocation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Setup setup = SetupFromByte(data[0]);
    const std::u16string text = fuzz::TextFromBytes(data + 1, size - 1);

    LoadState(setup.state);
    RunOnce(text, true, setup);
    // Unregistering what the register run left, then unregistering from the starting registry.
    RunOnce(text, false, setup);
    LoadState(setup.state);
    RunOnce(text, false, setup);
    return 0;
}
