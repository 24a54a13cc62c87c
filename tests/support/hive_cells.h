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

// The file offset of the first used cell record with `signature` ("nk" or "vk") whose stored name is
// `name` (Latin-1 bytes, or UTF-16LE bytes for a name stored that way), found by walking the bins and
// their cells from the first bin; nothing when there is none or the bins cannot be walked.
inline std::optional<std::size_t> FindRecord(const std::string& hive, std::string_view signature, std::string_view name) {
    constexpr std::size_t kFirstBin = 0x1000;
    const bool isKey = signature == "nk";
    const std::size_t lengthAt = isKey ? key_node::kNameLength : value_node::kNameLength;
    const std::size_t nameAt = isKey ? key_node::kName : value_node::kName;
    for (std::size_t bin = kFirstBin; bin + 0x20 <= hive.size();) {
        if (hive.compare(bin, 4, "hbin") != 0) return std::nullopt;
        const std::size_t binSize = ReadLe(hive, bin + 8, 4);
        if (binSize < 0x20 || binSize > hive.size() - bin) return std::nullopt;
        for (std::size_t cell = bin + 0x20; cell + 4 <= bin + binSize;) {
            const auto size = static_cast<std::int32_t>(ReadLe(hive, cell, 4));
            const std::size_t length = size < 0 ? static_cast<std::size_t>(-static_cast<std::int64_t>(size)) : size;
            if (length < 8 || length > bin + binSize - cell) return std::nullopt;
            const std::size_t record = cell + 4;
            if (size < 0 && nameAt + name.size() <= length - 4 && hive.compare(record, 2, signature) == 0 &&
                ReadLe(hive, record + lengthAt, 2) == name.size() && hive.compare(record + nameAt, name.size(), name) == 0) {
                return record;
            }
            cell += length;
        }
        bin += binSize;
    }
    return std::nullopt;
}

inline std::optional<std::size_t> FindKeyNode(const std::string& hive, std::string_view name) {
    return FindRecord(hive, "nk", name);
}

inline std::optional<std::size_t> FindValueRecord(const std::string& hive, std::string_view name) {
    return FindRecord(hive, "vk", name);
}

// Gives the key-node record named `name` the name-length field `length`, its stored name bytes
// unchanged; false when there is no such key.
inline bool SetKeyNameLength(std::string& hive, std::string_view name, std::uint16_t length) {
    const auto record = FindKeyNode(hive, name);
    if (!record) return false;
    WriteLe(hive, *record + key_node::kNameLength, length, 2);
    return true;
}

// Overwrites the stored name of the key named `name` with `replacement`, of the same length (so that
// a NUL, a backslash or any byte can be put inside it); false when there is no such key.
inline bool ReplaceKeyName(std::string& hive, std::string_view name, std::string_view replacement) {
    const auto record = FindKeyNode(hive, name);
    if (!record || replacement.size() != name.size()) return false;
    hive.replace(*record + key_node::kName, name.size(), replacement);
    return true;
}

}  // namespace test_support
