// Shared by the fuzz targets that start from a registry: value bytes and loading a starting registry
// straight into the host registry, which costs far less per input than reading it as registry text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_text.h"
#include "platform/host/host_control.h"

namespace fuzz {

// REG_SZ data: the text's UTF-16LE bytes and its terminating NUL.
inline std::vector<std::uint8_t> StringValue(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// One key of a starting registry: its full path and its values.
struct StateKey {
    std::u16string path;
    std::vector<host::LoadedValue> values;
};

// Empties the registry and loads `keys` into it.
inline void LoadState(const std::vector<StateKey>& keys) {
    host::ResetRegistry();
    for (const StateKey& key : keys) {
        if (!host::LoadRegistryKey(key.path, key.values, {})) Fail("starting registry refused");
    }
}

}  // namespace fuzz
