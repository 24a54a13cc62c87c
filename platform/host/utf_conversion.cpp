// UTF-8 <-> UTF-16 conversion for host tools and tests; malformed input becomes U+FFFD.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host/host_control.h"
#include "platform/host/utf_codec.h"

namespace host {
namespace detail {
namespace {

// Converts whole strings between UTF-8 and UTF-16, replacing malformed input with U+FFFD instead
// of failing. DecodeUtf8 takes one code point at a time and moves the caller's position;
// Utf16FromUtf8 loops over it, as MultiByteToWideChar does for UTF-8. The other direction joins
// surrogate pairs and writes the bytes through AppendUtf8.
constexpr char32_t kReplacement = kReplacementCharacter;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0u) == 0x80u; }

}  // namespace

// `at` must be below text.size(), as the lead byte is read unchecked. The lead gives the length
// and top bits, and each further byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC.
char32_t DecodeUtf8(std::string_view text, std::size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80u) {
        ++at;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this length; anything below it is an overlong form, such as C0
    // 80 for 0.
    char32_t minimum = 0;
    if ((lead & 0xE0u) == 0xC0u) {
        length = 2, value = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0u) == 0xE0u) {
        length = 3, value = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8u) == 0xF0u) {
        length = 4, value = lead & 0x07u, minimum = 0x10000;
    } else {
        // A stray continuation byte or a lead of 0xF8 and above.
        ++at;
        return kReplacement;
    }
    if (at + length > text.size()) {
        ++at;
        return kReplacement;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if (!IsContinuation(next)) {
            // Only the lead is skipped, so the byte that broke the sequence is decoded afresh: E2
            // 41 gives U+FFFD, then "A".
            ++at;
            return kReplacement;
        }
        value = (value << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not valid UTF-8.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++at;
        return kReplacement;
    }
    at += length;
    return value;
}

}  // namespace detail
namespace {

using detail::IsHighSurrogate;
using detail::IsLowSurrogate;
using detail::kReplacementCharacter;

// Does not check `value`: callers must pass no surrogate and nothing above 0x10FFFF.
void AppendUtf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}


}  // namespace

std::u16string Utf16FromUtf8(std::string_view text) {
    std::u16string out;
    // Enough for any input, since no sequence yields more units than it has bytes.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        detail::EncodeUtf16(detail::DecodeUtf8(text, at), [&out](char16_t unit) { out += unit; });
    }
    return out;
}

std::string Utf8FromUtf16(std::u16string_view text) {
    std::string out;
    // Only a starting size: a single unit can take three bytes.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char16_t unit = text[at];
        if (IsHighSurrogate(unit) && at + 1 < text.size() && IsLowSurrogate(text[at + 1])) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step below skips the
            // low half, which would otherwise be replaced as a lone surrogate.
            AppendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[at + 1] - 0xDC00));
            ++at;
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            AppendUtf8(out, kReplacementCharacter);  // a lone surrogate has no UTF-8 form
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace host
