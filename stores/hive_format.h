// The hive file format's one layout: the base block's fields and checksum, and the bin header, shared by
// the code that reads, writes and recovers hives.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace regscript::hive_format
