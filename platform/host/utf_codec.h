// Private to the host layer: one-code-point UTF-8 decoding and UTF-16 surrogate tests.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::detail {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the code point at `at` and advances past it; a malformed sequence yields U+FFFD and
// consumes one byte, so decoding always makes progress.
char32_t DecodeUtf8(std::string_view text, std::size_t& at);

constexpr bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Appends `value` as one or two UTF-16 units through `append(char16_t)`.
template <typename Append>
void EncodeUtf16(char32_t value, Append&& append) {
    if (value >= 0x10000) {
        append(static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10)));
        append(static_cast<char16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
    } else {
        append(static_cast<char16_t>(value));
    }
}

}  // namespace host::detail
