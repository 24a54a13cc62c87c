// Fuzz target: arbitrary bytes as a registry-editor document, imported into a starting registry. A
// refused document changes nothing and names a line of it; an accepted one leaves a registry whose
// export reads back to the same export, and the changes worked out between the two states turn the
// first into the second.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_registry.h"
#include "fuzz/fuzz_text.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00\n\n";

using fuzz::StateKey;

// Starting registries: empty; keys and values of every kind, with names that differ only in case.
// Built into the registry directly: reading them as text each time cost more than the input's own work.
const std::vector<StateKey>& StateKeys(std::size_t state) {
    using platform::REG_BINARY;
    using platform::REG_DWORD;
    using platform::REG_EXPAND_SZ;
    using platform::REG_MULTI_SZ;
    using platform::REG_SZ;
    static const std::vector<StateKey> kStates[] = {
        {},
        {{u"HKEY_CURRENT_USER\\A",
          {{u"", REG_SZ, fuzz::StringValue(u"default")},
           {u"s", REG_SZ, fuzz::StringValue(u"x")},
           {u"d", REG_DWORD, {7, 0, 0, 0}},
           {u"b", REG_BINARY, {1, 2, 0xFF}},
           {u"m", REG_MULTI_SZ, {0x61, 0, 0, 0, 0, 0}}}},
         {u"HKEY_CURRENT_USER\\A\\b", {{u"E", REG_EXPAND_SZ, fuzz::StringValue(u"%")}}},
         {u"HKEY_CURRENT_USER\\A\\C\\D", {}},
         {u"HKEY_LOCAL_MACHINE\\SYSTEM\\\u00e9t\u00e9", {{u"\u00c9T\u00c9", REG_SZ, fuzz::StringValue(u"1")}}},
         {u"HKEY_USERS", {{u"root", REG_SZ, fuzz::StringValue(u"value")}}}},
    };
    return kStates[state];
}

// Loads a starting registry; returns its export, worked out once.
const std::string& Load(std::size_t state) {
    fuzz::LoadState(StateKeys(state));
    static std::string exports[2];
    if (exports[state].empty()) exports[state] = host::ExportRegistryText();
    return exports[state];
}

// A refusal reads "line N: what", N a line of the document (or the one after its last).
void CheckRefusal(std::string_view document, const std::string& error) {
    fuzz::Check(error.rfind("line ", 0) == 0, "a refusal does not name its line");
    const std::size_t lines = static_cast<std::size_t>(std::count(document.begin(), document.end(), '\n')) + 1;
    std::size_t number = 0;
    for (std::size_t i = 5; i < error.size() && error[i] >= '0' && error[i] <= '9'; ++i) {
        number = number * 10 + static_cast<std::size_t>(error[i] - '0');
        if (number > lines + 1) break;
    }
    fuzz::Check(number >= 1 && number <= lines + 1, "a refusal names a line the document does not have");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Bit 0 of the first byte: start from the second registry; bit 1: the document has no header of
    // its own, so that the fuzzer reaches the lines below it easily.
    const std::size_t state = data[0] & 1u;
    std::string document = (data[0] & 2u) != 0 ? std::string(kHeader) : std::string();
    document.append(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string& start = Load(state);
    std::string error;
    if (!host::ImportRegistryText(document, &error)) {
        CheckRefusal(document, error);
        fuzz::Check(host::ExportRegistryText() == start, "a refused document changed the registry");
        return 0;
    }
    std::string after;
    if (!host::ExportRegistryTextExactly(after, &error)) {
        // A name the text cannot hold (an unpaired surrogate from UTF-16 text); the export refuses it.
        fuzz::Check(error.find("which a registry file cannot hold") != std::string::npos, "an export refusal without a reason");
        return 0;
    }
    const std::string comparable = host::ComparableRegistryText();
    fuzz::Check(comparable == after, "the comparable form differs from an exact export");

    host::ResetRegistry();
    if (!host::ImportRegistryText(after, &error)) fuzz::Fail("an export does not read back");
    fuzz::Check(host::ExportRegistryText() == after, "an export reads back to another export");

    std::string changes;
    if (!host::DiffRegistryTextExactly(start, after, changes, &error)) fuzz::Fail("no changes between two exports");
    Load(state);
    if (!host::ImportRegistryText(changes, &error)) fuzz::Fail("the changes do not read back");
    fuzz::Check(host::ExportRegistryText() == after, "the start plus its changes is not the new state");
    return 0;
}
