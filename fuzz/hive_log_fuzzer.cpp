// libFuzzer target for recovering a dirty hive from its logs: a small fixed hive, dirty or with a damaged
// base block, beside one or two logs whose bodies come from the input. The harness writes each log's
// base block (so that the entries are reached) and, when asked, seals each entry's hashes with the tests'
// own Marvin32 except one it breaks, so that mutated entry fields get past the hash check. Besides never
// crashing, no recovered page may come from an entry past a bad hash, a gap or a broken entry size: an
// independent reading walks each log by those rules alone, and every recovered page must be a page of
// an entry it allows (or an empty bin put in place of an unsound one); beside an old-format log, made of 512-byte
// parts of that log's dirty pages, of allowed entries' pages and of the primary.
//
// Input: flags, broken entry index, log 1 and log 2 sequence offsets (signed), log 1 body size (u16), log 1
// body, log 2 body. Flags: 1 damaged primary base block, 2 seal hashes, 4 second log, 8 log 1 in the old
// format, 16 log 2 in the old format, 32 the second log is the single ".LOG".
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "stores/hive_log.h"
#include "tests/support/hive_log_writer.h"

namespace {

using test_support::Bytes;
using test_support::GetU32;

constexpr std::uint32_t kPrimarySecondary = 100;
constexpr std::size_t kHeaderBytes = 6;

// The fixed primary: the minimal hive with a second, empty bin, at 101/100.
const Bytes& PrimaryHive() {
    static const Bytes hive = [] {
        Bytes bytes = test_support::MinimalHive();
        Bytes bin(0x1000);
        std::memcpy(bin.data(), "hbin", 4);
        test_support::PutU32(bin, 4, 0x1000);
        test_support::PutU32(bin, 8, 0x1000);
        test_support::PutU32(bin, 0x20, 0x1000 - 0x20);
        bytes.insert(bytes.end(), bin.begin(), bin.end());
        test_support::PutU32(bytes, 0x28, 0x2000);
        test_support::SetSequences(bytes, kPrimarySecondary + 1, kPrimarySecondary);
        return bytes;
    }();
    return hive;
}

// A log file in memory, reused from one input to the next.
struct MemoryLog {
    int descriptor = -1;
    bool Write(const Bytes& bytes) {
        if (descriptor < 0) descriptor = ::memfd_create("hive-log", MFD_CLOEXEC);
        return descriptor >= 0 && ::ftruncate(descriptor, 0) == 0 &&
               ::pwrite(descriptor, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
};

// Walks the entries as their sizes lead, calling `visit(offset, size)` for each that fits the file.
template <typename Visit>
void WalkEntries(const Bytes& log, Visit&& visit) {
    for (std::size_t at = 512; at <= log.size() && log.size() - at >= 40;) {
        if (std::memcmp(log.data() + at, "HvLE", 4) != 0) return;
        const std::uint32_t size = GetU32(log, at + 4);
        if (size < 512 || size % 512 != 0 || size > log.size() - at) return;
        if (!visit(at, size)) return;
        at += size;
    }
}

std::uint64_t GetU64(const Bytes& bytes, std::size_t at) {
    return GetU32(bytes, at) | std::uint64_t{GetU32(bytes, at + 4)} << 32;
}

// Seals every entry's hashes but the one numbered `broken` (counted from 0), whose first hash is spoilt.
void SealEntries(Bytes& log, unsigned broken) {
    unsigned index = 0;
    WalkEntries(log, [&](std::size_t at, std::uint32_t size) {
        test_support::PutU64(log, at + 24, test_support::ReferenceMarvin32(log.data() + at + 40, size - 40) ^ (index == broken ? 1 : 0));
        test_support::PutU64(log, at + 32, test_support::ReferenceMarvin32(log.data() + at, 32));
        ++index;
        return true;
    });
}

// The pages of the entries that a hash-, sequence- and size-checking walk allows, by offset; their
// sequence numbers go to `sequences`.
void AllowedPages(const Bytes& log, std::uint32_t sequence, std::map<std::uint32_t, std::vector<const std::uint8_t*>>& pages,
                  std::set<std::uint32_t>& sequences) {
    WalkEntries(log, [&](std::size_t at, std::uint32_t size) {
        const bool sound = GetU32(log, at + 12) == sequence &&
                           GetU64(log, at + 24) == test_support::ReferenceMarvin32(log.data() + at + 40, size - 40) &&
                           GetU64(log, at + 32) == test_support::ReferenceMarvin32(log.data() + at, 32);
        if (!sound) return false;
        sequences.insert(sequence++);
        const std::uint32_t count = GetU32(log, at + 20);
        if (count > (size - 40) / 8) return true;
        std::size_t data = at + 40 + 8 * std::size_t{count};
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t offset = GetU32(log, at + 40 + 8 * i), bytes = GetU32(log, at + 44 + 8 * i);
            if (bytes % 4096 != 0 || bytes > at + size - data) return true;
            for (std::uint32_t page = 0; page < bytes; page += 4096, data += 4096) pages[offset + page].push_back(log.data() + data);
        }
        return true;
    });
}

// The 512-byte pages an old-format log holds, by their offset from the first bin, read by the bitmap.
void OldLogSlices(const Bytes& log, std::map<std::uint32_t, std::vector<const std::uint8_t*>>& slices) {
    const std::uint32_t binsSize = GetU32(log, 0x28);
    const std::size_t bitmapBytes = binsSize / 4096, pagesAt = (516 + bitmapBytes + 511) / 512 * 512;
    if (log.size() < 516 || std::memcmp(log.data() + 512, "DIRT", 4) != 0 || log.size() - 516 < bitmapBytes) return;
    std::size_t next = pagesAt;
    for (std::size_t bit = 0; bit < bitmapBytes * 8 && next <= log.size() && log.size() - next >= 512; ++bit) {
        if ((log[516 + bit / 8] >> (bit % 8) & 1) == 0) continue;
        slices[static_cast<std::uint32_t>(bit * 512)].push_back(log.data() + next);
        next += 512;
    }
}

// Whether `page` at `offset` is the first page of an empty bin, as recovery puts in place of an unsound one.
bool IsEmptyBin(std::uint32_t offset, const regscript::HivePage& page) {
    if (std::memcmp(page.data(), "hbin", 4) != 0) return false;
    Bytes bytes(page.begin(), page.end());
    if (GetU32(bytes, 4) != offset || GetU32(bytes, 0x20) != GetU32(bytes, 8) - 0x20) return false;
    for (std::size_t at = 12; at < bytes.size(); ++at) {
        if (at != 0x20 && at != 0x21 && at != 0x22 && at != 0x23 && bytes[at] != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kHeaderBytes) return 0;
    const std::uint8_t flags = data[0], broken = data[1];
    const std::int8_t offsets[2] = {static_cast<std::int8_t>(data[2]), static_cast<std::int8_t>(data[3])};
    const std::size_t firstSize = std::min<std::size_t>(data[4] | data[5] << 8, size - kHeaderBytes);
    const Bytes bodies[2] = {Bytes(data + kHeaderBytes, data + kHeaderBytes + firstSize),
                             Bytes(data + kHeaderBytes + firstSize, data + size)};

    Bytes primary = PrimaryHive();
    if (flags & 1) primary[0x30] ^= 1;
    static MemoryLog files[2];
    std::vector<regscript::LogFile> logs;
    std::vector<Bytes> written;
    bool anyOld = false;
    const int count = (flags & 4) ? 2 : 1;
    for (int i = 0; i < count; ++i) {
        const bool old = flags & (8 << i);
        anyOld |= old;
        const std::uint32_t sequence = kPrimarySecondary + static_cast<std::uint32_t>(static_cast<std::int32_t>(offsets[i]));
        Bytes log = test_support::LogBaseBlock(PrimaryHive(), old ? 1 : 6, sequence);
        log.insert(log.end(), bodies[i].begin(), bodies[i].end());
        if ((flags & 2) && !old) SealEntries(log, broken);
        if (!files[i].Write(log)) std::abort();
        const char* name = i == 0 ? "HIVE.LOG1" : (flags & 32) ? "HIVE.LOG" : "HIVE.LOG2";
        logs.push_back({name, files[i].descriptor, log.size()});
        written.push_back(std::move(log));
    }

    const auto readPrimary = [&primary](std::uint64_t offset, std::uint8_t* out, std::size_t bytes) {
        if (offset > primary.size() || bytes > primary.size() - offset) return false;
        std::memcpy(out, primary.data() + offset, bytes);
        return true;
    };
    regscript::Recovery recovery;
    std::string error;
    if (!regscript::RecoverHive("HIVE", primary.data(), 4096, readPrimary, logs, recovery, error)) {
        if (error.empty() || !recovery.pages.empty()) std::abort();
        return 0;
    }
    if (!recovery.dirty) return 0;

    std::map<std::uint32_t, std::vector<const std::uint8_t*>> allowed, oldSlices;
    std::set<std::uint32_t> sequences;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (flags & (8 << i)) {
            OldLogSlices(written[i], oldSlices);
            sequences.insert(GetU32(written[i], 4));
        } else {
            AllowedPages(written[i], GetU32(written[i], 4), allowed, sequences);
        }
    }
    // The state reached is that of an allowed entry or old-format log, or of a restored base block.
    if (!sequences.contains(recovery.lastSequence) && !(flags & 1)) std::abort();
    if (recovery.binsSize % 4096 != 0) std::abort();
    for (const auto& [offset, page] : recovery.pages) {
        if (offset % 4096 != 0 || offset >= recovery.binsSize) std::abort();
        bool fromAllowed = IsEmptyBin(offset, page);
        if (const auto found = allowed.find(offset); !fromAllowed && found != allowed.end()) {
            for (const std::uint8_t* candidate : found->second) fromAllowed |= std::memcmp(candidate, page.data(), 4096) == 0;
        }
        // With an old-format log, each 512-byte part is the log's, an allowed entry's or the primary's.
        const regscript::HivePage& content = page;
        for (std::uint32_t part = 0; !fromAllowed && anyOld && part < 4096; part += 512) {
            const auto same = [&](const std::uint8_t* candidate) { return std::memcmp(candidate, content.data() + part, 512) == 0; };
            bool known = 4096 + std::size_t{offset} + part + 512 <= primary.size() && same(primary.data() + 4096 + offset + part);
            if (const auto found = oldSlices.find(offset + part); found != oldSlices.end()) {
                for (const std::uint8_t* candidate : found->second) known |= same(candidate);
            }
            if (const auto found = allowed.find(offset); found != allowed.end()) {
                for (const std::uint8_t* candidate : found->second) known |= same(candidate + part);
            }
            if (!known) std::abort();
            if (part == 3584) fromAllowed = true;
        }
        if (!fromAllowed) std::abort();
    }
    return 0;
}
