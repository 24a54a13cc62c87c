// Marvin32, the keyed 64-bit hash that the hive logs' entries carry, with the seed the logs use.
#pragma once

#include <cstddef>
#include <cstdint>

namespace regscript {

inline constexpr std::uint64_t kHiveLogMarvinSeed = 0x82EF4D887A4E55C5ull;

// The hash of `size` bytes at `data` under the hive logs' seed (no bytes give 0xB39EFCA403966E08).
[[nodiscard]] std::uint64_t Marvin32(const std::uint8_t* data, std::size_t size);

}  // namespace regscript
