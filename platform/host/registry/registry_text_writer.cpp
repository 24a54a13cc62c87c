// Writer of the registry-editor text format: sections, quoted names and strings, dword and wrapped hex.
#include <cstdio>

#include "platform/host/registry/registry_text.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace host::registry_text {

namespace {

constexpr std::size_t kLineWidth = 80;  // hex lines, their trailing backslash included

std::u16string Escaped(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 2);
    for (const char16_t unit : text) {
        if (unit == u'\\' || unit == u'"') out += u'\\';
        out += unit;
    }
    return out;
}

std::u16string Units(const std::vector<std::uint8_t>& data) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    return units;
}

// True when the bytes are UTF-16 text ending in its only NUL, with no line break and no unpaired
// surrogate: exactly what a quoted string reads back as.
bool IsQuotableString(const std::vector<std::uint8_t>& data) {
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    const std::u16string units = Units(data);
    if (units.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit == 0 || unit == u'\r' || unit == u'\n') return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 2 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

std::string HexByte(std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[byte >> 4], kDigits[byte & 0xF]};
}

// Appends `hex:` or `hex(N):` and the bytes, wrapping before a line would pass the width.
void AppendHex(std::string& out, std::size_t column, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    std::string prefix = "hex";
    if (type != platform::REG_BINARY) {
        char number[16];
        std::snprintf(number, sizeof number, "(%x)", type);
        prefix += number;
    }
    prefix += ':';
    out += prefix;
    column += prefix.size();
    bool lineHasBytes = false;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const bool last = i + 1 == data.size();
        const std::size_t piece = last ? 2 : 3;
        if (lineHasBytes && column + piece + (last ? 0 : 1) > kLineWidth) {
            out += "\\\n  ";
            column = 2;
        }
        out += HexByte(data[i]);
        if (!last) out += ',';
        column += piece;
        lineHasBytes = true;
    }
}

void AppendValue(std::string& out, const ValueEntry& entry) {
    const std::size_t start = out.size();
    if (entry.name.empty()) {
        out += '@';
    } else {
        out += '"' + Utf8FromUtf16(Escaped(entry.name)) + '"';
    }
    out += '=';
    if (entry.remove) {
        out += '-';
    } else if (entry.type == platform::REG_SZ && IsQuotableString(entry.data)) {
        std::u16string text = Units(entry.data);
        text.pop_back();
        out += '"' + Utf8FromUtf16(Escaped(text)) + '"';
    } else if (entry.type == platform::REG_DWORD && entry.data.size() == 4) {
        char number[16];
        const std::uint32_t value = entry.data[0] | (entry.data[1] << 8) | (entry.data[2] << 16) |
                                    (static_cast<std::uint32_t>(entry.data[3]) << 24);
        std::snprintf(number, sizeof number, "dword:%08x", value);
        out += number;
    } else {
        AppendHex(out, out.size() - start, entry.type, entry.data);
    }
    out += '\n';
}

}  // namespace

std::string Write(const Document& document) {
    std::string out(kHeader);
    out += "\n\n";
    for (const KeySection& section : document.keys) {
        out += section.remove ? "[-" : "[";
        out += Utf8FromUtf16(section.path);
        out += "]\n";
        for (const ValueEntry& entry : section.values) AppendValue(out, entry);
        out += '\n';
    }
    return out;
}

}  // namespace host::registry_text
