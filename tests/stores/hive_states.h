// A hive in four successive states, each made from the one before through libhivex, for logs that take
// the hive from one state to another: S0 has a few keys; S1 adds a key; S2 adds a key whose value needs a
// new bin; S3 changes a value of S0's.
#pragma once

#include <hivex.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/hive_log_writer.h"

namespace hive_log_test {

using test_support::Bytes;

inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

inline hive_node_h Child(hive_h* hive, hive_node_h parent, const char* name) {
    const hive_node_h found = hivex_node_get_child(hive, parent, name);
    return found != 0 ? found : hivex_node_add_child(hive, parent, name);
}

inline hive_node_h KeyAt(hive_h* hive, const std::vector<const char*>& path) {
    hive_node_h node = hivex_root(hive);
    for (const char* name : path) node = Child(hive, node, name);
    return node;
}

inline bool SetValue(hive_h* hive, hive_node_h node, const char* name, hive_type type, const Bytes& data) {
    hive_set_value value{const_cast<char*>(name), type, data.size(),
                         const_cast<char*>(reinterpret_cast<const char*>(data.data()))};
    return node != 0 && hivex_node_set_value(hive, node, &value, 0) == 0;
}

inline Bytes Dword(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
            static_cast<std::uint8_t>(value >> 24)};
}

// The four states' files' bytes, made in `folder`; empty when libhivex failed.
inline std::vector<Bytes> MakeHiveStates(const std::string& folder) {
    const std::string path = folder + "/state";
    if (!WriteFile(path, test_support::MinimalHive())) return {};
    std::vector<Bytes> states;
    const auto change = [&](auto&& edit) {
        hive_h* hive = hivex_open(path.c_str(), HIVEX_OPEN_WRITE);
        const bool done = hive != nullptr && edit(hive) && hivex_commit(hive, path.c_str(), 0) == 0;
        if (hive != nullptr) hivex_close(hive);
        if (done) states.push_back(ReadFile(path));
        return done;
    };
    const bool made =
        change([](hive_h* h) {
            return SetValue(h, KeyAt(h, {"Select"}), "Current", hive_t_REG_DWORD, Dword(1)) &&
                   SetValue(h, KeyAt(h, {"ControlSet001", "Services", "EventLog", "System"}), "MaxSize",
                            hive_t_REG_DWORD, Dword(0x1400000));
        }) &&
        change([](hive_h* h) { return SetValue(h, KeyAt(h, {"First"}), "One", hive_t_REG_DWORD, Dword(1)); }) &&
        change([](hive_h* h) {
            Bytes big(9000);
            for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
            return SetValue(h, KeyAt(h, {"Second"}), "Big", hive_t_REG_BINARY, big);
        }) &&
        change([](hive_h* h) { return SetValue(h, KeyAt(h, {"Select"}), "Current", hive_t_REG_DWORD, Dword(3)); });
    return made ? states : std::vector<Bytes>{};
}

}  // namespace hive_log_test
