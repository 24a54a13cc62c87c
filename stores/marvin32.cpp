// Marvin32: the state is two 32-bit halves mixed once per little-endian word, then finished with the
// padding word (0x80 after the last byte) and a zero word.
#include "stores/marvin32.h"

#include <bit>

namespace regscript {
namespace {

struct MarvinState {
    std::uint32_t lo;
    std::uint32_t hi;
};

void Mix(MarvinState& state, std::uint32_t word) {
    state.lo += word;
    state.hi ^= state.lo;
    state.lo = std::rotl(state.lo, 20) + state.hi;
    state.hi = std::rotl(state.hi, 9) ^ state.lo;
    state.lo = std::rotl(state.lo, 27) + state.hi;
    state.hi = std::rotl(state.hi, 19);
}

std::uint32_t WordAt(const std::uint8_t* at, std::size_t bytes) {
    std::uint32_t word = 0;
    for (std::size_t i = 0; i < bytes; ++i) word |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return word;
}

}  // namespace

std::uint64_t Marvin32(const std::uint8_t* data, std::size_t size) {
    MarvinState state{static_cast<std::uint32_t>(kHiveLogMarvinSeed), static_cast<std::uint32_t>(kHiveLogMarvinSeed >> 32)};
    std::size_t at = 0;
    for (; size - at >= 4; at += 4) Mix(state, WordAt(data + at, 4));
    // The bytes left over (none in a log entry) share the last word with the 0x80 that ends the data.
    const std::size_t left = size - at;
    Mix(state, WordAt(data + at, left) | 0x80u << (8 * left));
    Mix(state, 0);
    return static_cast<std::uint64_t>(state.hi) << 32 | state.lo;
}

}  // namespace regscript
