// Finding and patching the key and value cells of a registry hive file's bytes, to make damaged or
// unusual hives for tests: a name with a NUL in it, a length field that is off, a bad offset or type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// Offsets inside a key-node record (the cell's contents after its 4-byte size, starting at "nk").
namespace key_node {
inline constexpr std::size_t kFlags = 0x02;  // bit 0x20: the name is stored one byte a unit (Latin-1)
inline constexpr std::size_t kParent = 0x10;
inline constexpr std::size_t kSubkeyCount = 0x14;
inline constexpr std::size_t kSubkeyList = 0x1C;
inline constexpr std::size_t kValueCount = 0x24;
inline constexpr std::size_t kValueList = 0x28;
inline constexpr std::size_t kSecurity = 0x2C;
inline constexpr std::size_t kClassName = 0x30;
inline constexpr std::size_t kNameLength = 0x48;  // in bytes
inline constexpr std::size_t kClassLength = 0x4A;
inline constexpr std::size_t kName = 0x4C;
}  // namespace key_node

// Offsets inside a value record (starting at "vk").
namespace value_node {
inline constexpr std::size_t kNameLength = 0x02;  // in bytes
inline constexpr std::size_t kDataSize = 0x04;
inline constexpr std::size_t kData = 0x08;
inline constexpr std::size_t kType = 0x0C;
inline constexpr std::size_t kFlags = 0x10;  // bit 0x01: the name is stored one byte a unit (Latin-1)
inline constexpr std::size_t kName = 0x14;
}  // namespace value_node

inline std::uint32_t ReadLe(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

inline void WriteLe(std::string& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Calls `visit(record, length)` for each used cell, in file order, with the file offset of its contents
// and their length, until `visit` returns true; false when the bins cannot be walked that far.
template <typename Visit>
bool WalkCells(const std::string& hive, Visit&& visit) {
    constexpr std::size_t kFirstBin = 0x1000;
    for (std::size_t bin = kFirstBin; bin + 0x20 <= hive.size();) {
        if (hive.compare(bin, 4, "hbin") != 0) return false;
        const std::size_t binSize = ReadLe(hive, bin + 8, 4);
        if (binSize < 0x20 || binSize > hive.size() - bin) return false;
        for (std::size_t cell = bin + 0x20; cell + 4 <= bin + binSize;) {
            const auto size = static_cast<std::int32_t>(ReadLe(hive, cell, 4));
            const std::size_t length = size < 0 ? static_cast<std::size_t>(-static_cast<std::int64_t>(size)) : size;
            if (length < 8 || length > bin + binSize - cell) return false;
            if (size < 0 && visit(cell + 4, length - 4)) return true;
            cell += length;
        }
        bin += binSize;
    }
    return true;
}

// Whether the record at `record` (`length` bytes) has `signature` ("nk" or "vk") and the stored name
// `name` (Latin-1 bytes, or UTF-16LE bytes for a name stored that way).
inline bool RecordNamed(const std::string& hive, std::size_t record, std::size_t length, std::string_view signature,
                        std::string_view name) {
    const bool isKey = signature == "nk";
    const std::size_t lengthAt = isKey ? key_node::kNameLength : value_node::kNameLength;
    const std::size_t nameAt = isKey ? key_node::kName : value_node::kName;
    return nameAt + name.size() <= length && hive.compare(record, 2, signature) == 0 &&
           ReadLe(hive, record + lengthAt, 2) == name.size() && hive.compare(record + nameAt, name.size(), name) == 0;
}

// The file offset of the first record with `signature` and the stored name `name`; nothing when there
// is none.
inline std::optional<std::size_t> FindRecord(const std::string& hive, std::string_view signature, std::string_view name) {
    std::optional<std::size_t> found;
    WalkCells(hive, [&](std::size_t record, std::size_t length) {
        if (RecordNamed(hive, record, length, signature, name)) found = record;
        return found.has_value();
    });
    return found;
}

inline std::optional<std::size_t> FindKeyNode(const std::string& hive, std::string_view name) {
    return FindRecord(hive, "nk", name);
}

inline std::optional<std::size_t> FindValueRecord(const std::string& hive, std::string_view name) {
    return FindRecord(hive, "vk", name);
}

// The key-node record at `path` below the root key ("ControlSet002/Services"), each key found by its
// stored name and its parent field; nothing when a key on the way is missing.
inline std::optional<std::size_t> FindKeyPath(const std::string& hive, std::string_view path) {
    constexpr std::size_t kFirstBin = 0x1000;
    std::size_t record = kFirstBin + ReadLe(hive, 0x24, 4) + 4;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        const std::uint32_t parentCell = static_cast<std::uint32_t>(record - 4 - kFirstBin);
        std::optional<std::size_t> child;
        WalkCells(hive, [&](std::size_t at, std::size_t length) {
            if (RecordNamed(hive, at, length, "nk", name) && ReadLe(hive, at + key_node::kParent, 4) == parentCell) child = at;
            return child.has_value();
        });
        if (!child) return std::nullopt;
        record = *child;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return record;
}

// Gives the key-node record at `record` the name-length field `length`, its stored bytes unchanged.
inline void SetKeyNameLength(std::string& hive, std::size_t record, std::uint16_t length) {
    WriteLe(hive, record + key_node::kNameLength, length, 2);
}

// Overwrites the stored name of the key-node or value record at `record` with `replacement`, of the
// length its field gives, so that a NUL, a backslash or any byte can be put inside it.
inline void ReplaceName(std::string& hive, std::size_t record, std::string_view replacement) {
    const bool isKey = hive.compare(record, 2, "nk") == 0;
    hive.replace(record + (isKey ? key_node::kName : value_node::kName), replacement.size(), replacement);
}

}  // namespace test_support
