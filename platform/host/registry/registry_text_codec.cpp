// UTF-8 <-> UTF-16 for the registry text format, keeping unpaired surrogates.
#include "platform/host/registry/registry_text_codec.h"

#include <cstdint>

namespace host::registry_text::detail {

namespace {

// Converts names and text both ways without refusing surrogates that lack a partner. ToUtf8 joins
// each surrogate pair into one code point and leaves the choice of one to four bytes to
// AppendUtf8; FromUtf8 reads a lead byte, gathers its continuation bytes and splits large code
// points into pairs again. Two separate three-byte sequences for a high and a low surrogate decode
// to a pair, which is then encoded as four bytes.
void AppendUtf8(std::string& out, std::uint32_t point) {
    if (point < 0x80) {
        out += static_cast<char>(point);
    } else if (point < 0x800) {
        out += static_cast<char>(0xC0 | (point >> 6));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        out += static_cast<char>(0xE0 | (point >> 12));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (point >> 18));
        out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (point & 0x3F));
    }
}

bool IsHigh(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLow(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (IsHigh(unit) && i + 1 < text.size() && IsLow(text[i + 1])) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            AppendUtf8(out, 0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
            ++i;
        } else {
            // Also takes a surrogate without a partner: D800 becomes ED A0 80.
            AppendUtf8(out, unit);
        }
    }
    return out;
}

bool FromUtf8(std::string_view bytes, std::u16string& text, std::size_t& badOffset) {
    text.clear();
    text.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t extra = 0;
        std::uint32_t point = 0;
        // The smallest code point that needs this length, so that longer spellings are refused: C0
        // 80 decodes to 0, below 0x80.
        std::uint32_t minimum = 0;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, point = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, point = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, point = lead & 0x07, minimum = 0x10000;
        } else {
            // Reached by a continuation byte with no lead before it and by F8 and above. `text`
            // keeps what was decoded up to here.
            badOffset = i;
            return false;
        }
        // The last byte needed is at i + extra, so a sequence cut off by the end of the input is
        // reported at its lead byte.
        if (i + extra >= bytes.size() && extra != 0) {
            badOffset = i;
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) {
                badOffset = i;
                return false;
            }
            point = (point << 6) | (next & 0x3F);
        }
        // Four bytes can reach past Unicode's end: F4 90 80 80 is 0x110000. Surrogate values pass
        // on purpose, to match what ToUtf8 writes.
        if (point < minimum || point > 0x10FFFF) {
            badOffset = i;
            return false;
        }
        if (point >= 0x10000) {
            text += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
            text += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            text += static_cast<char16_t>(point);
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace host::registry_text::detail
