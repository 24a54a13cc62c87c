// Runs of plain ASCII units: block scans that token reading and the expansion pass use where stepping
// character by character with CharNextW would take exactly one unit per step.
//
// One CharNextW step is one unit when the unit is ASCII and not NUL, and the unit after it is ASCII or
// the NUL: from 0x80 on a unit could be a combining mark, which the platform's stepping joins to the
// character before it, or half of a surrogate pair. The scans stop one unit early before such a unit,
// so the character-by-character path meets it with the unit it might belong to.
//
// The scans read aligned blocks of eight units (16 bytes). An aligned block never crosses a page, so a
// block that holds any unit of the text may be read whole even where the text ends inside it: the
// lanes before the run's start are masked off, and every kind of run stops at the NUL, so no block
// wholly behind the terminator is ever read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/win_api.h"

// Under a sanitizer that checks every byte read (AddressSanitizer, and ThreadSanitizer, which reports a
// read of a neighbouring freed block), blocks are read only where each unit of them is known to lie
// inside the text.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORLEN_PLAIN_RUNS_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORLEN_PLAIN_RUNS_CHECKED 1
#endif
#endif

namespace plain_runs {

inline constexpr std::size_t kBlockUnits = 8;
inline constexpr std::uintptr_t kBlockBytes = kBlockUnits * sizeof(char16_t);

// Where one CharNextW step from the unit at `at` (not the NUL) ends. When the unit and the one after it
// are ASCII the step is one unit, as for every unit of a run, and takes no platform call.
inline const char16_t* Step(const char16_t* at) {
    return at[0] < 0x80 && at[1] < 0x80 ? at + 1 : platform::CharNextW(at);
}

// The run found so far, less its last unit when the unit behind the run is not ASCII.
inline std::size_t WithoutUnitBeforeNonAscii(const char16_t* at, std::size_t run) {
    return run != 0 && at[run] >= 0x80 ? run - 1 : run;
}

// The kinds of run. Each says which units end it, one at a time (`Stops`) and for the eight lanes of a
// block at once (`StopLanes`: a lane of all ones for each unit that ends the run). Every kind stops at
// the NUL and at every unit from 0x80 on.
#if defined(__SSE2__)
namespace lanes {
inline __m128i Splat(std::uint16_t unit) { return _mm_set1_epi16(static_cast<short>(unit)); }
inline __m128i Not(__m128i lanes) { return _mm_xor_si128(lanes, _mm_set1_epi32(-1)); }
// Lanes whose unsigned unit is above `bound` (SSE2 has no unsigned 16-bit compare: a saturating
// subtraction leaves zero exactly for the units at or below it).
inline __m128i Above(__m128i units, std::uint16_t bound) {
    return Not(_mm_cmpeq_epi16(_mm_subs_epu16(units, Splat(bound)), _mm_setzero_si128()));
}
inline __m128i Equal(__m128i units, char16_t unit) { return _mm_cmpeq_epi16(units, Splat(unit)); }
}  // namespace lanes
#endif

// Everything but the four blanks (space, tab, carriage return, line feed).
struct EndsBlankRun {
    static constexpr std::uint64_t kBlankBits = (1ull << u' ') | (1ull << u'\t') | (1ull << u'\r') | (1ull << u'\n');
    static bool IsBlank(char16_t unit) { return unit <= u' ' && ((kBlankBits >> unit) & 1u) != 0; }
    static bool Stops(char16_t unit) { return !IsBlank(unit); }
#if defined(__SSE2__)
    static __m128i StopLanes(__m128i units) {
        const __m128i blanks = _mm_or_si128(_mm_or_si128(lanes::Equal(units, u' '), lanes::Equal(units, u'\t')),
                                            _mm_or_si128(lanes::Equal(units, u'\r'), lanes::Equal(units, u'\n')));
        return lanes::Not(blanks);
    }
#endif
};

// Everything outside '!' to 0x7F: the NUL, blanks, other control units and every unit from 0x80 on.
struct EndsBareRun {
    static bool Stops(char16_t unit) { return static_cast<std::uint16_t>(unit - 0x21) >= 0x5F; }
#if defined(__SSE2__)
    static __m128i StopLanes(__m128i units) { return lanes::Above(_mm_sub_epi16(units, lanes::Splat(0x21)), 0x5E); }
#endif
};

// The NUL, the apostrophe and every unit from 0x80 on.
struct EndsQuotedRun {
    static bool Stops(char16_t unit) { return unit == u'\0' || unit == u'\'' || unit >= 0x80; }
#if defined(__SSE2__)
    static __m128i StopLanes(__m128i units) {
        return _mm_or_si128(_mm_or_si128(lanes::Equal(units, u'\0'), lanes::Equal(units, u'\'')),
                            lanes::Above(units, 0x7F));
    }
#endif
};

// The NUL, the percent sign and every unit from 0x80 on.
struct EndsCopiedRun {
    static bool Stops(char16_t unit) { return unit == u'\0' || unit == u'%' || unit >= 0x80; }
#if defined(__SSE2__)
    static __m128i StopLanes(__m128i units) { return lanes::Not(_mm_cmpeq_epi16(Marks(units), _mm_setzero_si128())); }
    // Lanes that are not zero exactly where a unit ends the run: units 0x01 to 0x7F are those that one
    // less leaves at or below 0x7E.
    static __m128i Marks(__m128i units) {
        return _mm_or_si128(_mm_subs_epu16(_mm_sub_epi16(units, lanes::Splat(1)), lanes::Splat(0x7E)),
                            lanes::Equal(units, u'%'));
    }
#endif
};

// The NUL and every unit from 0x80 on.
struct EndsTextOrNonAscii {
    static bool Stops(char16_t unit) { return unit == u'\0' || unit >= 0x80; }
#if defined(__SSE2__)
    static __m128i StopLanes(__m128i units) {
        // Units 0x01 to 0x7F are those that one less leaves at or below 0x7E.
        return lanes::Above(_mm_sub_epi16(units, lanes::Splat(1)), 0x7E);
    }
#endif
};

// Only the NUL.
struct EndsText {
    static bool Stops(char16_t unit) { return unit == u'\0'; }
#if defined(__SSE2__)
    static __m128i StopLanes(__m128i units) { return lanes::Equal(units, u'\0'); }
#endif
};

#if defined(__SSE2__)

// Blocks are read only where the 16 bytes lie within one page: an aligned block always does, and so
// does an unaligned one that starts at least 16 bytes before the end of a 4 KiB page (no page is
// smaller).
inline constexpr std::uintptr_t kPageBytes = 4096;
inline bool WithinPage(std::uintptr_t address) { return address % kPageBytes <= kPageBytes - kBlockBytes; }

#if defined(VORLEN_PLAIN_RUNS_CHECKED)
// The block read whole, out of the sanitizer's sight: the block may reach behind the text's
// terminator, which the sanitizer would report though the page is readable. ReadBlock checks the
// units the scan relies on itself.
__attribute__((no_sanitize("address", "thread"))) inline __m128i LoadUnchecked(std::uintptr_t block) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
}
#endif

// Reads the block of eight units at `block` (aligned, or within one page) into `units` and returns its
// stop bits: bits 2i and 2i+1 are set when unit i ends a run of `Kind`; the units of the first
// `skipBytes` bytes count as not ending it. Under the address sanitizer each unit the scan relies on,
// from the first one looked at through the first stop, is read once more where the sanitizer sees it,
// so a scan behind the text's end is reported as it would be unit by unit, and every unit a run keeps
// has been checked.
template <typename Kind>
std::uint32_t ReadBlock(std::uintptr_t block, std::uintptr_t skipBytes, __m128i& units) {
#if defined(VORLEN_PLAIN_RUNS_CHECKED)
    units = LoadUnchecked(block);
#else
    units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
#endif
    const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(Kind::StopLanes(units))) & (0xFFFFu << skipBytes);
#if defined(VORLEN_PLAIN_RUNS_CHECKED)
    const std::uintptr_t last = bits == 0 ? kBlockBytes : static_cast<std::uintptr_t>(std::countr_zero(bits)) + 2;
    for (std::uintptr_t byte = skipBytes; byte < last; byte += sizeof(char16_t)) {
        static_cast<void>(*reinterpret_cast<const volatile char16_t*>(block + byte));
    }
#endif
    return bits;
}

template <typename Kind>
std::uint32_t BlockStops(std::uintptr_t block, std::uintptr_t skipBytes) {
    __m128i units;
    return ReadBlock<Kind>(block, skipBytes, units);
}

#endif

// Four aligned blocks, 64 bytes, that lie within one page as each block does.
inline constexpr std::uintptr_t kGroupBytes = 4 * kBlockBytes;

#if defined(__SSE2__)

// Bit 16i + j set where bit j of block i's stop bits is, for the four blocks of the 64-byte aligned
// group at `group`; 0 when no unit of the group ends a run of `Kind`. The four blocks are tested
// together. Under the address sanitizer the blocks are read one at a time, up to the first one with a
// stop, so that each is checked as ReadBlock checks it.
template <typename Kind>
std::uint64_t GroupStops(std::uintptr_t group) {
#if defined(VORLEN_PLAIN_RUNS_CHECKED)
    for (std::uintptr_t block = 0; block < 4; ++block) {
        const std::uint64_t bits = BlockStops<Kind>(group + block * kBlockBytes, 0);
        if (bits != 0) return bits << (16 * block);
    }
    return 0;
#else
    const auto* const blocks = reinterpret_cast<const __m128i*>(group);
    const __m128i units0 = _mm_load_si128(blocks);
    const __m128i units1 = _mm_load_si128(blocks + 1);
    const __m128i units2 = _mm_load_si128(blocks + 2);
    const __m128i units3 = _mm_load_si128(blocks + 3);
    if constexpr (requires { Kind::Marks(units0); }) {
        const __m128i any = _mm_or_si128(_mm_or_si128(Kind::Marks(units0), Kind::Marks(units1)),
                                         _mm_or_si128(Kind::Marks(units2), Kind::Marks(units3)));
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) return 0;
    }
    const __m128i lanes0 = Kind::StopLanes(units0);
    const __m128i lanes1 = Kind::StopLanes(units1);
    const __m128i lanes2 = Kind::StopLanes(units2);
    const __m128i lanes3 = Kind::StopLanes(units3);
    const __m128i any = _mm_or_si128(_mm_or_si128(lanes0, lanes1), _mm_or_si128(lanes2, lanes3));
    if (_mm_movemask_epi8(any) == 0) return 0;
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(lanes0))) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(lanes1))) << 16 |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(lanes2))) << 32 |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(lanes3))) << 48;
#endif
}
#endif

// The offset of the first unit at `at` that ends a run of `Kind`, or `limit` when none does before
// it. Nothing behind that unit's block (or group of four) is read, and no block that does not hold a
// unit before it. Single blocks up to a 64-byte boundary, then groups of four.
template <typename Kind>
std::size_t StopOffset(const char16_t* at, std::size_t limit) {
#if defined(__SSE2__)
    const auto address = reinterpret_cast<std::uintptr_t>(at);
    if (limit != 0 && address % sizeof(char16_t) == 0) {
        const std::uintptr_t limitBytes = limit > SIZE_MAX / 2 ? SIZE_MAX : limit * sizeof(char16_t);
        const auto found = [&](std::uintptr_t position, std::uint64_t bits) {
            const std::size_t offset = (position + static_cast<std::uintptr_t>(std::countr_zero(bits)) - address) / 2;
            return offset < limit ? offset : limit;
        };
        std::uintptr_t block = address & ~(kBlockBytes - 1);
        std::uint32_t bits = BlockStops<Kind>(block, address - block);
        // Bytes from `at` to the end of what was read so far.
        std::uintptr_t scanned = block + kBlockBytes - address;
        while (bits == 0 && (block + kBlockBytes) % kGroupBytes != 0) {
            if (scanned >= limitBytes) return limit;
            block += kBlockBytes;
            bits = BlockStops<Kind>(block, 0);
            scanned += kBlockBytes;
        }
        if (bits != 0) return found(block, bits);
        for (std::uintptr_t group = block + kBlockBytes;; group += kGroupBytes) {
            if (scanned >= limitBytes) return limit;
            const std::uint64_t groupBits = GroupStops<Kind>(group);
            if (groupBits != 0) return found(group, groupBits);
            scanned += kGroupBytes;
        }
    }
#endif
    std::size_t offset = 0;
    while (offset < limit && !Kind::Stops(at[offset])) ++offset;
    return offset;
}

// Copies `count` units (at least one Word's worth, at most two) as two Word moves, the first and the
// last units of the range, overlapping in the middle.
template <typename Word>
inline void CopyHeadAndTail(char16_t* to, const char16_t* from, std::size_t count) {
    constexpr std::size_t kWordUnits = sizeof(Word) / sizeof(char16_t);
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof head);
    std::memcpy(&tail, from + count - kWordUnits, sizeof tail);
    std::memcpy(to, &head, sizeof head);
    std::memcpy(to + count - kWordUnits, &tail, sizeof tail);
}

// Copies `count` units, reading and writing none outside the two ranges: 16-byte moves, the last one
// overlapping the one before it.
inline void CopyUnits(char16_t* to, const char16_t* from, std::size_t count) {
    if (count >= kBlockUnits) {
        std::size_t done = 0;
        for (; done + kBlockUnits < count; done += kBlockUnits) std::memcpy(to + done, from + done, kBlockBytes);
        std::memcpy(to + count - kBlockUnits, from + count - kBlockUnits, kBlockBytes);
    } else if (count >= 4) {
        CopyHeadAndTail<std::uint64_t>(to, from, count);
    } else if (count >= 2) {
        CopyHeadAndTail<std::uint32_t>(to, from, count);
    } else if (count == 1) {
        to[0] = from[0];
    }
}

// The number of units at `at`, at most `limit`, that stepping takes one unit per step without any of
// them ending a run of `Kind`.
template <typename Kind>
std::size_t RunLength(const char16_t* at, std::size_t limit) {
    return WithoutUnitBeforeNonAscii(at, StopOffset<Kind>(at, limit));
}

#if defined(__SSE2__)
// Entry 0: every lane; entry k + 1: the lanes after lane k.
alignas(16) inline constexpr std::uint16_t kLanesAfter[kBlockUnits + 2][kBlockUnits] = {
    {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0, 0, 0, 0xFFFF, 0xFFFF},
    {0, 0, 0, 0, 0, 0, 0, 0xFFFF},
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0},
};
#endif

// How far a block copy got: units read from the text, and units written.
struct BlockProgress {
    std::size_t read;
    std::size_t written;
};

// The body of a quoted token from `from`, copied to `to` (at most `room` units written) eight units at
// a time while each block holds only ASCII units from 0x01 on. Apostrophes must come doubled, at most
// one pair to a block, and each pair becomes one unit: the block is written with the units behind the
// pair moved one lane down, so that no block takes a branch of its own. A pair may begin in a block's
// last lane: the next block then drops its first lane. The blocks are read one after the other
// whatever they hold, so no load waits for the one before it.
// Stops before the first block that does not qualify, and one unit earlier when the unit before it
// needs a decision of its own there: a lone apostrophe, or a unit that a unit from 0x80 on follows.
inline BlockProgress CopyQuotedBlocks(const char16_t* from, std::size_t room, char16_t* to) {
    std::size_t read = 0;
    std::size_t written = 0;
#if defined(__SSE2__)
    const auto address = reinterpret_cast<std::uintptr_t>(from);
    if (address % sizeof(char16_t) != 0) return {0, 0};
    constexpr std::uint32_t kFirstLane = 0x0003u;
    constexpr std::uint32_t kLastLane = 0xC000u;
    bool pairOpen = false;  // the last block's last lane began a pair
    while (room - written >= kBlockUnits && WithinPage(address + read * sizeof(char16_t))) {
        __m128i units;
        const std::uintptr_t block = address + read * sizeof(char16_t);
        if (ReadBlock<EndsTextOrNonAscii>(block, 0, units) != 0) break;
        const auto quotes = static_cast<std::uint32_t>(_mm_movemask_epi8(lanes::Equal(units, u'\'')));
        // The apostrophes of this block's own: none, one pair in lanes k, k + 1 with k < 6 (the lowest
        // bit times 0xF gives all the bits), or one in the last lane that begins a pair.
        const std::uint32_t own = pairOpen ? quotes & ~kFirstLane : quotes;
        const bool opens = own == kLastLane;
        const bool pair = own != 0 && own == (own & (0u - own)) * 0xF && own <= (0xFu << 10);
        const bool fits = pairOpen ? (quotes & kFirstLane) == kFirstLane && (own == 0 || opens)
                                   : own == 0 || pair || opens;
        if (!fits) break;
        const unsigned movedFrom = pairOpen ? 0 : static_cast<unsigned>(std::countr_zero(own | 0x10000u)) / 2 + 1;
        const __m128i moved = _mm_load_si128(reinterpret_cast<const __m128i*>(kLanesAfter[movedFrom]));
        const __m128i out = _mm_or_si128(_mm_andnot_si128(moved, units), _mm_and_si128(moved, _mm_srli_si128(units, 2)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + written), out);
        read += kBlockUnits;
        written += kBlockUnits - (pairOpen || pair ? 1 : 0);
        pairOpen = opens;
    }
    if (read != 0 && (pairOpen || from[read] >= 0x80)) {
        --read;
        --written;
    }
#else
    static_cast<void>(from);
    static_cast<void>(room);
    static_cast<void>(to);
#endif
    return {read, written};
}

// A long run is scanned a stretch at a time, and each stretch copied while it is in the first-level
// cache: the scan's blocks of four are cheaper per unit than storing each block as it is tested.
inline constexpr std::size_t kBlocksCopiedAlong = 4;
inline constexpr std::size_t kStretchUnits = 2048;

// The offset of the first unit ending a run of `Kind` at `from` (at most `limit`), with the units
// before it copied to `to`.
template <typename Kind>
std::size_t ScanThenCopy(const char16_t* from, std::size_t limit, char16_t* to) {
    std::size_t done = 0;
    for (;;) {
        const std::size_t stretch = limit - done < kStretchUnits ? limit - done : kStretchUnits;
        const std::size_t run = StopOffset<Kind>(from + done, stretch);
        std::memcpy(to + done, from + done, run * sizeof(char16_t));
        done += run;
        if (run < stretch || done == limit) return done;
    }
}

// RunLength, copying the run to `to`; units of `to` behind the run, within `limit`, may be
// overwritten. Each block is stored as it is scanned: the first one unaligned at the run's start, the
// others aligned in the text (so every later block lies within one page).
template <typename Kind>
std::size_t CopyRun(const char16_t* from, std::size_t limit, char16_t* to) {
#if defined(__SSE2__)
    const auto address = reinterpret_cast<std::uintptr_t>(from);
    if (limit >= kBlockUnits && address % sizeof(char16_t) == 0 && WithinPage(address)) {
        const std::uintptr_t limitBytes = limit > SIZE_MAX / 2 ? SIZE_MAX : limit * sizeof(char16_t);
        auto* const target = reinterpret_cast<unsigned char*>(to);
        __m128i units;
        std::uint32_t bits = ReadBlock<Kind>(address, 0, units);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target), units);
        std::uintptr_t offset = 0;  // of the block last read, in bytes from `from`
        if (bits == 0) {
            offset = ((address + kBlockBytes) & ~(kBlockBytes - 1)) - address;
            for (std::size_t blocks = 0;; ++blocks) {
                if (limitBytes - offset < kBlockBytes || blocks == kBlocksCopiedAlong) {
                    return WithoutUnitBeforeNonAscii(
                        from, offset / 2 + ScanThenCopy<Kind>(from + offset / 2, limit - offset / 2, to + offset / 2));
                }
                bits = ReadBlock<Kind>(address + offset, 0, units);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(target + offset), units);
                if (bits != 0) break;
                offset += kBlockBytes;
            }
        }
        return WithoutUnitBeforeNonAscii(from, (offset + static_cast<std::uintptr_t>(std::countr_zero(bits))) / 2);
    }
#endif
    const std::size_t run = RunLength<Kind>(from, limit);
    CopyUnits(to, from, run);
    return run;
}

// The number of units before the terminator.
inline std::size_t TextLength(const char16_t* text) { return StopOffset<EndsText>(text, SIZE_MAX); }

}  // namespace plain_runs
