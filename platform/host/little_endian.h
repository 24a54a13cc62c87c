// Little-endian numbers in files we read and write (images, resource records, message tables, hives):
// the one reader and writer of them, correct whatever the host's own byte order.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <optional>
#include <span>
#include <string>

namespace host::little_endian {

// Any type of one byte a buffer is made of (char, unsigned char, std::uint8_t, std::byte).
template <typename Byte>
concept ByteUnit = sizeof(Byte) == 1;

// The T stored at `at`; the caller has checked that sizeof(T) bytes are there.
template <typename T, ByteUnit Byte>
    requires std::integral<T>
[[nodiscard]] constexpr T Load(const Byte* at) {
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;) {
        value = static_cast<Unsigned>(value << 8 | static_cast<unsigned char>(at[i]));
    }
    return static_cast<T>(value);
}

// The T at `offset` of `bytes`; nothing when it would read outside them.
template <typename T>
[[nodiscard]] constexpr std::optional<T> Read(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
    return Load<T>(bytes.data() + offset);
}

// Writes `value` to the sizeof(T) bytes at `at`.
template <typename T, ByteUnit Byte>
    requires std::integral<T>
constexpr void Store(Byte* at, T value) {
    auto bits = static_cast<std::make_unsigned_t<T>>(value);
    for (std::size_t i = 0; i < sizeof(T); ++i, bits = static_cast<decltype(bits)>(bits >> 8)) {
        at[i] = static_cast<Byte>(bits & 0xFF);
    }
}

// Appends `value` to `out` as sizeof(T) bytes.
template <typename T>
void Append(std::string& out, T value) {
    char bytes[sizeof(T)];
    Store(bytes, value);
    out.append(bytes, sizeof bytes);
}

}  // namespace host::little_endian
