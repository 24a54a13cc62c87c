// Hive transaction logs written byte by byte from the format's description, for tests of log recovery:
// both log formats, a base block with chosen sequence numbers, the 4 KiB pages two hives differ in, and
// a minimal hive to start from. This is deliberately a second, independent writing of the format (with
// its own Marvin32 as the reference for the entries' hashes): it shares no code with the product's log
// builder, so a fault in one shows against the other.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;
// 4 KiB pages by their offset from the first bin.
using LogPages = std::map<std::uint32_t, Bytes>;

inline constexpr std::size_t kHiveFirstBin = 0x1000;
inline constexpr std::size_t kHivePage = 0x1000;

inline std::uint32_t GetU32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes.at(at)) | static_cast<std::uint32_t>(bytes.at(at + 1)) << 8 |
           static_cast<std::uint32_t>(bytes.at(at + 2)) << 16 | static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}
inline void PutU32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void PutU64(Bytes& bytes, std::size_t at, std::uint64_t value) {
    PutU32(bytes, at, static_cast<std::uint32_t>(value));
    PutU32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// Marvin32 with the logs' seed, for data whose size is a multiple of 4 (as every log entry's is).
inline std::uint64_t ReferenceMarvin32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t lo = 0x7A4E55C5u, hi = 0x82EF4D88u;
    const auto rotl = [](std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
    const auto step = [&](std::uint32_t w) {
        lo += w;
        hi ^= lo;
        lo = rotl(lo, 20) + hi;
        hi = rotl(hi, 9) ^ lo;
        lo = rotl(lo, 27) + hi;
        hi = rotl(hi, 19);
    };
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        step(static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
             static_cast<std::uint32_t>(data[i + 2]) << 16 | static_cast<std::uint32_t>(data[i + 3]) << 24);
    }
    step(0x80);
    step(0);
    return static_cast<std::uint64_t>(hi) << 32 | lo;
}

// The base block checksum: XOR of the first 127 words, 0 kept as 1 and all ones as all ones but one.
inline std::uint32_t ReferenceChecksum(const Bytes& block) {
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < 0x1FC; at += 4) sum ^= GetU32(block, at);
    return sum == 0 ? 1 : sum == 0xFFFFFFFFu ? 0xFFFFFFFEu : sum;
}

inline void SealBaseBlock(Bytes& block) { PutU32(block, 0x1FC, ReferenceChecksum(block)); }

// `hive` with the sequence numbers `primary`/`secondary` in its base block, checksum made right.
inline void SetSequences(Bytes& hive, std::uint32_t primary, std::uint32_t secondary) {
    PutU32(hive, 0x04, primary);
    PutU32(hive, 0x08, secondary);
    SealBaseBlock(hive);
}

inline std::uint32_t BinsSizeOf(const Bytes& hive) { return GetU32(hive, 0x28); }

// The pages of `after`'s bins that differ from `before`'s (all of those past `before`'s end).
inline LogPages ChangedPages(const Bytes& before, const Bytes& after) {
    LogPages pages;
    for (std::size_t at = kHiveFirstBin; at + kHivePage <= after.size(); at += kHivePage) {
        const bool same = at + kHivePage <= before.size() &&
                          std::equal(after.begin() + at, after.begin() + at + kHivePage, before.begin() + at);
        if (!same) pages[static_cast<std::uint32_t>(at - kHiveFirstBin)] = Bytes(after.begin() + at, after.begin() + at + kHivePage);
    }
    return pages;
}

// One entry of a new-format log.
struct PlannedEntry {
    std::uint32_t sequence = 0;
    std::uint32_t binsSize = 0;
    LogPages pages;
    std::uint32_t flags = 0;
};

// Where each entry of a written log begins, to damage one.
struct WrittenLog {
    Bytes bytes;
    std::vector<std::size_t> entryAt;
};

// The first 512 bytes of `baseBlock` as a log's base block of `fileType`, both sequence numbers `sequence`.
inline Bytes LogBaseBlock(const Bytes& baseBlock, std::uint32_t fileType, std::uint32_t sequence) {
    Bytes block(baseBlock.begin(), baseBlock.begin() + 512);
    PutU32(block, 0x1C, fileType);
    PutU32(block, 0x04, sequence);
    PutU32(block, 0x08, sequence);
    SealBaseBlock(block);
    return block;
}

// A new-format log: the base block at `sequence`, then each entry padded, as the platform's writer pads
// them, so that the next one starts on a 4 KiB boundary of the file. One reference per page.
inline WrittenLog NewFormatLog(const Bytes& baseBlock, std::uint32_t sequence, const std::vector<PlannedEntry>& entries) {
    WrittenLog log{LogBaseBlock(baseBlock, 6, sequence), {}};
    for (const PlannedEntry& planned : entries) {
        Bytes entry(40 + 8 * planned.pages.size());
        std::memcpy(entry.data(), "HvLE", 4);
        PutU32(entry, 8, planned.flags);
        PutU32(entry, 12, planned.sequence);
        PutU32(entry, 16, planned.binsSize);
        PutU32(entry, 20, static_cast<std::uint32_t>(planned.pages.size()));
        std::size_t reference = 40;
        for (const auto& [offset, page] : planned.pages) {
            PutU32(entry, reference, offset);
            PutU32(entry, reference + 4, static_cast<std::uint32_t>(page.size()));
            reference += 8;
            entry.insert(entry.end(), page.begin(), page.end());
        }
        const std::size_t end = log.bytes.size() + entry.size();
        entry.resize(entry.size() + (kHivePage - end % kHivePage) % kHivePage);
        PutU32(entry, 4, static_cast<std::uint32_t>(entry.size()));
        PutU64(entry, 24, ReferenceMarvin32(entry.data() + 40, entry.size() - 40));
        PutU64(entry, 32, ReferenceMarvin32(entry.data(), 32));
        log.entryAt.push_back(log.bytes.size());
        log.bytes.insert(log.bytes.end(), entry.begin(), entry.end());
    }
    return log;
}

// An old-format log taking a hive's bins from `before` to `after`: the base block (of `after`, its
// sequence numbers `sequence`, its last-written time `writtenAt`), "DIRT", a bit for each 512-byte page of
// `after`'s bins, set where the two differ, then those pages.
inline Bytes OldFormatLog(const Bytes& before, const Bytes& after, std::uint32_t sequence, std::uint64_t writtenAt) {
    Bytes base(after.begin(), after.begin() + 512);
    PutU64(base, 0x0C, writtenAt);
    Bytes log = LogBaseBlock(base, 1, sequence);
    const std::size_t binsSize = BinsSizeOf(after), pageCount = binsSize / 512;
    Bytes bitmap((pageCount + 7) / 8), pages;
    for (std::size_t page = 0; page < pageCount; ++page) {
        const std::size_t at = kHiveFirstBin + 512 * page;
        const bool same = at + 512 <= before.size() &&
                          std::equal(after.begin() + at, after.begin() + at + 512, before.begin() + at);
        if (same) continue;
        bitmap[page / 8] |= static_cast<std::uint8_t>(1u << (page % 8));
        pages.insert(pages.end(), after.begin() + at, after.begin() + at + 512);
    }
    log.insert(log.end(), {'D', 'I', 'R', 'T'});
    log.insert(log.end(), bitmap.begin(), bitmap.end());
    log.resize((log.size() + 511) / 512 * 512);
    log.insert(log.end(), pages.begin(), pages.end());
    return log;
}

// The smallest hive: a base block at sequence 1/1 and one bin holding the root key "ROOT" and its
// security cell with a null DACL.
inline Bytes MinimalHive() {
    Bytes hive(0x2000);
    std::memcpy(hive.data(), "regf", 4);
    PutU32(hive, 0x04, 1);
    PutU32(hive, 0x08, 1);
    PutU32(hive, 0x14, 1);     // major version
    PutU32(hive, 0x18, 5);     // minor version
    PutU32(hive, 0x20, 1);     // file format
    PutU32(hive, 0x24, 0x20);  // root key cell
    PutU32(hive, 0x28, 0x1000);
    PutU32(hive, 0x2C, 1);
    SealBaseBlock(hive);
    const std::size_t bin = kHiveFirstBin;
    std::memcpy(hive.data() + bin, "hbin", 4);
    PutU32(hive, bin + 8, 0x1000);
    // The root key at bin offset 0x20: a cell of 0x58 bytes (0x4C of key node, a 4-byte name).
    const std::size_t key = bin + 0x20, keyCell = 0x58, security = 0x20 + keyCell;
    PutU32(hive, key, static_cast<std::uint32_t>(-static_cast<std::int32_t>(keyCell)));
    std::memcpy(hive.data() + key + 4, "nk", 2);
    hive[key + 4 + 2] = 0x2C;
    for (const std::size_t field : {0x1Cu, 0x20u, 0x28u, 0x30u}) PutU32(hive, key + 4 + field, 0xFFFFFFFFu);
    PutU32(hive, key + 4 + 0x2C, static_cast<std::uint32_t>(security));
    hive[key + 4 + 0x48] = 4;
    std::memcpy(hive.data() + key + 4 + 0x4C, "ROOT", 4);
    // Its security cell: "sk", links to itself, one user, a 20-byte descriptor.
    const std::size_t sk = bin + security, skCell = 0x30;
    PutU32(hive, sk, static_cast<std::uint32_t>(-static_cast<std::int32_t>(skCell)));
    std::memcpy(hive.data() + sk + 4, "sk", 2);
    PutU32(hive, sk + 4 + 0x04, static_cast<std::uint32_t>(security));
    PutU32(hive, sk + 4 + 0x08, static_cast<std::uint32_t>(security));
    PutU32(hive, sk + 4 + 0x0C, 1);
    PutU32(hive, sk + 4 + 0x10, 20);
    hive[sk + 4 + 0x14] = 1;
    hive[sk + 4 + 0x16] = 0x04;
    hive[sk + 4 + 0x17] = 0x80;
    // The rest of the bin: one free cell.
    const std::size_t free = sk + skCell;
    PutU32(hive, free, static_cast<std::uint32_t>(bin + 0x1000 - free));
    return hive;
}

}  // namespace test_support
