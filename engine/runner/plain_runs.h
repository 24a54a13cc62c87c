// Runs of plain ASCII units: block scans that token reading and the expansion pass use where stepping
// character by character with CharNextW would take exactly one unit per step.
//
// One CharNextW step is one unit when the unit is ASCII and not NUL, and the unit after it is ASCII or
// the NUL: from 0x80 on a unit could be a combining mark, which the platform's stepping joins to the
// character before it, or half of a surrogate pair. The scans stop one unit early before such a unit,
// so the character-by-character path meets it with the unit it might belong to.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/win_api.h"

namespace plain_runs {

inline constexpr std::size_t kBlockUnits = 8;

// StopLanes reads the lanes of a block as one 64-bit number, lane 0 the lowest byte.
static_assert(std::endian::native == std::endian::little);

// True when none of the eight units at `at` is the NUL. Each unit is read only once the one before it
// is known not to be the NUL, so nothing behind the text's end is ever read.
inline bool BlockBeforeNul(const char16_t* at) {
    return at[0] != u'\0' && at[1] != u'\0' && at[2] != u'\0' && at[3] != u'\0' && at[4] != u'\0' &&
           at[5] != u'\0' && at[6] != u'\0' && at[7] != u'\0';
}

// Byte i of the result is 0xFF when `isStop` holds for unit i of the eight readable units at `at`, 0
// otherwise. The test runs over the whole block without a branch per unit (`isStop` is a lambda, so it
// is inlined and the compiler turns the loop into vector compares).
template <typename IsStop>
std::uint64_t StopLanes(const char16_t* at, IsStop isStop) {
    std::uint8_t lanes[kBlockUnits];
    for (std::size_t i = 0; i < kBlockUnits; ++i) lanes[i] = isStop(at[i]) ? 0xFFu : 0u;
    std::uint64_t bits = 0;
    std::memcpy(&bits, lanes, sizeof bits);
    return bits;
}

// True when `isStop` holds for any of the sixteen readable units at `at`: one vector test of the
// whole block, cheaper per unit than StopLanes, for the stretches of a long run. The lanes are
// gathered as bytes and tested as two 64-bit numbers, which the compiler keeps in vector registers
// (an OR over sixteen 16-bit lanes becomes a chain of shuffles instead).
template <typename IsStop>
bool AnyStopInWideBlock(const char16_t* at, IsStop isStop) {
    std::uint8_t lanes[2 * kBlockUnits];
    for (std::size_t i = 0; i < 2 * kBlockUnits; ++i) lanes[i] = isStop(at[i]) ? 0xFFu : 0u;
    std::uint64_t halves[2];
    std::memcpy(halves, lanes, sizeof halves);
    return (halves[0] | halves[1]) != 0;
}

// Where one CharNextW step from the unit at `at` (not the NUL) ends. When the unit and the one after it
// are ASCII the step is one unit, as for every unit of a run, and takes no platform call.
inline const char16_t* Step(const char16_t* at) {
    return at[0] < 0x80 && at[1] < 0x80 ? at + 1 : platform::CharNextW(at);
}

// The run found so far, less its last unit when the unit behind the run is not ASCII.
inline std::size_t WithoutUnitBeforeNonAscii(const char16_t* at, std::size_t run) {
    return run != 0 && at[run] >= 0x80 ? run - 1 : run;
}

// The number of units at `at`, at most `limit`, that stepping takes one unit per step without
// `isStop` holding for any: `isStop` must hold for every unit from 0x80 on, and for the NUL unless
// `limit` ends the run before it.
// `blockReadable(position)` says whether the eight units at `position` may be read; `copy(offset,
// count)` is handed every block (count 16 or 8) and unit (count 1) looked at from the start of the run,
// possibly reaching behind the run's end, never behind `limit`.
template <typename IsStop, typename BlockReadable, typename Copy>
std::size_t ScanRun(const char16_t* at, std::size_t limit, IsStop isStop, BlockReadable blockReadable, Copy copy) {
    // Most runs of a script are a few units long: their first units are tested one at a time, a branch
    // each, which the processor runs ahead of; the blocks' vector tests pay off on longer runs only.
    std::size_t run = 0;
    for (; run < kBlockUnits; ++run) {
        if (run == limit || isStop(at[run])) return WithoutUnitBeforeNonAscii(at, run);
        copy(run, 1);
    }
    while (limit - run >= 2 * kBlockUnits && blockReadable(at + run) && blockReadable(at + run + kBlockUnits) &&
           !AnyStopInWideBlock(at + run, isStop)) {
        copy(run, 2 * kBlockUnits);
        run += 2 * kBlockUnits;
    }
    while (limit - run >= kBlockUnits && blockReadable(at + run)) {
        copy(run, kBlockUnits);
        const std::uint64_t stops = StopLanes(at + run, isStop);
        if (stops != 0) return WithoutUnitBeforeNonAscii(at, run + static_cast<std::size_t>(std::countr_zero(stops)) / 8);
        run += kBlockUnits;
    }
    for (; run < limit && !isStop(at[run]); ++run) copy(run, 1);
    return WithoutUnitBeforeNonAscii(at, run);
}

// ScanRun where the text's end is not known, copying the run to `to`: blocks are read only when they
// hold no NUL, and copied whole, so units of `to` behind the run (within `limit`) are overwritten.
template <typename IsStop>
std::size_t CopyRunInText(const char16_t* from, std::size_t limit, char16_t* to, IsStop isStop) {
    return ScanRun(
        from, limit, isStop, [](const char16_t* block) { return BlockBeforeNul(block); },
        [from, to](std::size_t offset, std::size_t count) {
            std::memcpy(to + offset, from + offset, count * sizeof(char16_t));
        });
}

// ScanRun where the text's end is not known, copying nothing.
template <typename IsStop>
std::size_t RunLengthInText(const char16_t* at, std::size_t limit, IsStop isStop) {
    return ScanRun(
        at, limit, isStop, [](const char16_t* block) { return BlockBeforeNul(block); },
        [](std::size_t, std::size_t) {});
}

// ScanRun before `end`, the text's terminating NUL, copying nothing: every unit before it may be read.
template <typename IsStop>
std::size_t RunLengthBefore(const char16_t* at, const char16_t* end, IsStop isStop) {
    return ScanRun(
        at, static_cast<std::size_t>(end - at), isStop, [](const char16_t*) { return true; },
        [](std::size_t, std::size_t) {});
}

}  // namespace plain_runs
