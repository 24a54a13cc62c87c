// A hive as recovery leaves it, read with an independent reader: the recovered base block and pages laid
// over the primary's bytes, written to a file that libhivex lists as one line per key and value.
#pragma once

#include <fcntl.h>
#include <hivex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "stores/hive_log.h"

namespace test_support {

// The whole file a recovered hive stands for: `recovery`'s base block, then its bins size of the
// primary's bins (`primary`, the file's bytes; zeros past its end) with the recovered pages laid over.
inline std::vector<std::uint8_t> RecoveredHiveBytes(const regscript::Recovery& recovery,
                                                    const std::vector<std::uint8_t>& primary) {
    std::vector<std::uint8_t> hive(recovery.baseBlock.begin(), recovery.baseBlock.end());
    hive.resize(hive.size() + recovery.binsSize);
    for (std::size_t at = 4096; at < hive.size() && at < primary.size(); ++at) hive[at] = primary[at];
    for (const auto& [offset, page] : recovery.pages) {
        if (offset < recovery.binsSize) std::copy(page.begin(), page.end(), hive.begin() + 4096 + offset);
    }
    return hive;
}

inline void ListKey(hive_h* hive, hive_node_h node, const std::string& path, std::set<std::string>& lines) {
    lines.insert(path.empty() ? "\\" : path);
    if (hive_value_h* values = hivex_node_values(hive, node)) {
        for (hive_value_h* value = values; *value != 0; ++value) {
            char* name = hivex_value_key(hive, *value);
            hive_type type{};
            std::size_t length = 0;
            char* data = hivex_value_value(hive, *value, &type, &length);
            std::string line = path + "\\:" + (name != nullptr ? name : "?") + "=" + std::to_string(type) + ":";
            // Long data is shown by its size and a hash, to keep a mismatch readable.
            static constexpr char kHex[] = "0123456789abcdef";
            if (data != nullptr && length > 64) {
                std::uint64_t hash = 14695981039346656037ull;
                for (std::size_t i = 0; i < length; ++i) hash = (hash ^ static_cast<unsigned char>(data[i])) * 1099511628211ull;
                line += std::to_string(length) + " bytes, hash " + std::to_string(hash);
            }
            for (std::size_t i = 0; data != nullptr && length <= 64 && i < length; ++i) {
                line += kHex[static_cast<unsigned char>(data[i]) >> 4];
                line += kHex[static_cast<unsigned char>(data[i]) & 0xF];
            }
            lines.insert(line);
            std::free(name);
            std::free(data);
        }
        std::free(values);
    } else {
        lines.insert(path + "\\: values unreadable");
    }
    if (hive_node_h* children = hivex_node_children(hive, node)) {
        for (hive_node_h* child = children; *child != 0; ++child) {
            char* name = hivex_node_name(hive, *child);
            ListKey(hive, *child, path + "\\" + (name != nullptr ? name : "?"), lines);
            std::free(name);
        }
        std::free(children);
    } else {
        lines.insert(path + "\\: subkeys unreadable");
    }
}

// Every key ("\A\B") and value ("\A\B\:name=type:hex") of the hive file at `path`; one line saying why
// when libhivex cannot open it.
inline std::set<std::string> HiveListing(const std::string& path) {
    hive_h* hive = hivex_open(path.c_str(), 0);
    if (hive == nullptr) return {"libhivex cannot open the hive"};
    std::set<std::string> lines;
    ListKey(hive, hivex_root(hive), "", lines);
    hivex_close(hive);
    return lines;
}

// The listing of a hive given as bytes, through a file in `folder`.
inline std::set<std::string> HiveListing(const std::string& folder, const std::vector<std::uint8_t>& bytes) {
    const std::string path = folder + "/listed-hive";
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (file < 0) return {"cannot write the hive to list it"};
    const bool written = ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(file);
    if (!written) return {"cannot write the hive to list it"};
    std::set<std::string> lines = HiveListing(path);
    ::unlink(path.c_str());
    return lines;
}

}  // namespace test_support
