// The hive file format's one layout: the base block's fields and checksum, and the bin header, shared by
// the code that reads, writes and recovers hives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/host/little_endian.h"

namespace regscript::hive_format {

// The base block: the file's first 4096 bytes, of which the first 512 are checksummed (and copied into
// each log).
inline constexpr std::size_t kBaseBlockBytes = 4096;
inline constexpr std::size_t kBaseBlockHeaderBytes = 512;
inline constexpr std::uint8_t kBaseBlockSignature[4] = {'r', 'e', 'g', 'f'};
inline constexpr std::size_t kPrimarySequenceAt = 0x004;
inline constexpr std::size_t kSecondarySequenceAt = 0x008;
inline constexpr std::size_t kLastWrittenAt = 0x00C;  // FILETIME, u64
inline constexpr std::size_t kFileTypeAt = 0x01C;
inline constexpr std::size_t kRootCellAt = 0x024;     // counted from the first bin
inline constexpr std::size_t kBinsSizeAt = 0x028;     // a multiple of kPageBytes
inline constexpr std::size_t kFlagsAt = 0x090;        // bit 0: transactions pending
inline constexpr std::size_t kChecksumAt = 0x1FC;

inline constexpr std::uint32_t kPrimaryFile = 0;
inline constexpr std::uint32_t kOldLogFile = 1;
inline constexpr std::uint32_t kOldestLogFile = 2;  // the old format as the oldest writers typed it
inline constexpr std::uint32_t kNewLogFile = 6;
inline constexpr std::uint32_t kPendingTransactions = 0x1;

// The bins follow the base block; offsets inside the hive count from the first bin.
inline constexpr std::size_t kFirstBinAt = kBaseBlockBytes;
inline constexpr std::size_t kPageBytes = 4096;
inline constexpr std::uint8_t kBinSignature[4] = {'h', 'b', 'i', 'n'};
inline constexpr std::size_t kBinOffsetAt = 0x04;  // the bin's own offset from the first bin
inline constexpr std::size_t kBinSizeAt = 0x08;
inline constexpr std::size_t kBinHeaderBytes = 32;

// The XOR of the 127 words before the checksum, with 0 stored as 1 and 0xFFFFFFFF as 0xFFFFFFFE.
[[nodiscard]] inline std::uint32_t BaseBlockChecksum(const std::uint8_t* baseBlock) {
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < kChecksumAt; at += 4) sum ^= host::little_endian::Load<std::uint32_t>(baseBlock + at);
    if (sum == 0) return 1;
    if (sum == 0xFFFFFFFFu) return 0xFFFFFFFEu;
    return sum;
}

// ---- Cells, for the reader and the writer ----

[[nodiscard]] inline bool HasSignature(const std::uint8_t* at, std::string_view signature) {
    return std::memcmp(at, signature.data(), signature.size()) == 0;
}

inline constexpr std::size_t kMajorVersionAt = 0x014;
inline constexpr std::size_t kMinorVersionAt = 0x018;
inline constexpr std::size_t kFileFormatAt = 0x020;
inline constexpr std::size_t kClusteringAt = 0x02C;
inline constexpr std::size_t kFileNameAt = 0x030;  // 64 bytes of UTF-16LE
inline constexpr std::size_t kFileNameBytes = 64;
inline constexpr std::size_t kBinTimeAt = 0x14;     // FILETIME in the bin header

inline void SealBaseBlock(std::uint8_t* baseBlock) {
    host::little_endian::Store<std::uint32_t>(baseBlock + kChecksumAt, BaseBlockChecksum(baseBlock));
}

// Cells: a signed 32-bit size (negative while in use, a multiple of 8, counting itself), then the data.
// Offsets of fields below count from the start of a cell's data, after its size.
inline constexpr std::uint32_t kCellSizeBytes = 4;
inline constexpr std::uint32_t kCellAlignment = 8;
inline constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;
[[nodiscard]] inline constexpr std::uint32_t CellBytesFor(std::uint32_t dataBytes) {
    return (kCellSizeBytes + dataBytes + kCellAlignment - 1) / kCellAlignment * kCellAlignment;
}

// Key node "nk".
namespace key_node {
inline constexpr std::string_view kSignature = "nk";
inline constexpr std::size_t kFlagsAt = 0x02;
inline constexpr std::uint16_t kHiveEntry = 0x04;
inline constexpr std::uint16_t kNoDelete = 0x08;
inline constexpr std::uint16_t kLatin1Name = 0x20;
inline constexpr std::size_t kLastWrittenAt = 0x04;
inline constexpr std::size_t kParentAt = 0x10;
inline constexpr std::size_t kSubkeyCountAt = 0x14;
inline constexpr std::size_t kVolatileSubkeyCountAt = 0x18;
inline constexpr std::size_t kSubkeyListAt = 0x1C;
inline constexpr std::size_t kVolatileSubkeyListAt = 0x20;
inline constexpr std::size_t kValueCountAt = 0x24;
inline constexpr std::size_t kValueListAt = 0x28;
inline constexpr std::size_t kSecurityAt = 0x2C;
inline constexpr std::size_t kClassNameAt = 0x30;
inline constexpr std::size_t kLargestSubkeyNameAt = 0x34;
inline constexpr std::size_t kLargestSubkeyClassAt = 0x38;
inline constexpr std::size_t kLargestValueNameAt = 0x3C;
inline constexpr std::size_t kLargestValueDataAt = 0x40;
inline constexpr std::size_t kNameLengthAt = 0x48;  // bytes
inline constexpr std::size_t kClassLengthAt = 0x4A;
inline constexpr std::size_t kNameAt = 0x4C;
}  // namespace key_node

// Value "vk".
namespace value_node {
inline constexpr std::string_view kSignature = "vk";
inline constexpr std::size_t kNameLengthAt = 0x02;  // bytes
inline constexpr std::size_t kDataSizeAt = 0x04;
inline constexpr std::uint32_t kDataInline = 0x80000000u;  // up to 4 bytes kept in the data field itself
inline constexpr std::size_t kDataAt = 0x08;
inline constexpr std::size_t kTypeAt = 0x0C;
inline constexpr std::size_t kFlagsAt = 0x10;
inline constexpr std::uint16_t kLatin1Name = 0x0001;
inline constexpr std::size_t kNameAt = 0x14;
}  // namespace value_node

// Security "sk".
namespace security {
inline constexpr std::string_view kSignature = "sk";
inline constexpr std::size_t kForwardAt = 0x04;
inline constexpr std::size_t kBackwardAt = 0x08;
inline constexpr std::size_t kReferencesAt = 0x0C;
inline constexpr std::size_t kDescriptorSizeAt = 0x10;
inline constexpr std::size_t kDescriptorAt = 0x14;
}  // namespace security

// Subkey lists: a signature, a u16 count, then entries. "li": key offsets; "lf": offset and a 4-byte
// name hint; "lh": offset and the name's hash; "ri": offsets of li/lf/lh lists.
namespace subkey_list {
inline constexpr std::string_view kIndexLeaf = "li";
inline constexpr std::string_view kFastLeaf = "lf";
inline constexpr std::string_view kHashLeaf = "lh";
inline constexpr std::string_view kRootIndex = "ri";
inline constexpr std::size_t kCountAt = 0x02;
inline constexpr std::size_t kEntriesAt = 0x04;
// Hives from this minor version on get lh lists; older ones lf lists.
inline constexpr std::uint32_t kFirstHashMinorVersion = 5;
}  // namespace subkey_list

// Big data "db": a u16 segment count, then the offset of a cell listing the segments' cells.
namespace big_data {
inline constexpr std::string_view kSignature = "db";
inline constexpr std::size_t kSegmentCountAt = 0x02;
inline constexpr std::size_t kSegmentListAt = 0x04;
inline constexpr std::uint32_t kSegmentBytes = 16344;
// Value data longer than one segment is kept in segments from this minor version on.
inline constexpr std::uint32_t kFirstMinorVersion = 4;
}  // namespace big_data

// The lh hash of a name given upper-cased: H = 37·H + unit over its UTF-16 units, mod 2^32.
[[nodiscard]] inline std::uint32_t NameHash(std::u16string_view upperCaseName) {
    std::uint32_t hash = 0;
    for (const char16_t unit : upperCaseName) hash = hash * 37u + unit;
    return hash;
}

}  // namespace regscript::hive_format
