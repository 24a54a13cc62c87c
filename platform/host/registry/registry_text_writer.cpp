// Writer of the registry-editor text format: sections, quoted names and strings, dword and wrapped hex,
// and the names it cannot hold.
#include <cstdio>

#include "platform/host/little_endian.h"
#include "platform/host/registry/registry_text.h"
#include "platform/host/host_control.h"
#include "platform/host/utf_codec.h"
#include "platform/win_api.h"

namespace host::registry_text {

namespace {

constexpr std::size_t kLineWidth = 80;  // hex lines, their trailing backslash included

// Puts a backslash before each backslash and quote, so a\b becomes a\\b. It works on UTF-16 units,
// so callers escape first and convert to UTF-8 afterwards. Section paths do not pass through here
// and keep their single backslashes.
std::u16string Escaped(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size() + 2);
    for (const char16_t unit : text) {
        if (unit == u'\\' || unit == u'"') out += u'\\';
        out += unit;
    }
    return out;
}

// A trailing odd byte would be dropped here; IsQuotableString rejects odd sizes first, so the
// string branch of Value loses nothing.
std::u16string Units(std::span<const std::uint8_t> data) {
    std::u16string units;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        units += little_endian::Load<char16_t>(data.data() + i);
    }
    return units;
}

// True when the bytes are UTF-16 text ending in its only NUL, with no line break and no unpaired
// surrogate: exactly what a quoted string reads back as.
bool IsQuotableString(std::span<const std::uint8_t> data) {
    // Also guarantees at least one unit, which the call to back() below needs.
    if (data.size() < 2 || data.size() % 2 != 0) return false;
    const std::u16string units = Units(data);
    if (units.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit == 0 || unit == u'\r' || unit == u'\n') return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The last unit is the terminator, so a pair must be complete before it. For D83D
            // 0000, i is 0 and i + 2 equals the size of 2, so the text is refused.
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
void AppendHex(std::string& out, std::size_t column, std::uint32_t type, std::span<const std::uint8_t> data) {
    std::string prefix = "hex";
    // Binary data gets a bare `hex:`; another type is named by its number in hexadecimal, so type
    // 7 gives `hex(7):`.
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
        // The extra 1 keeps room for the backslash that would follow a later wrap; the last byte
        // has neither comma nor backslash. A continuation line starts at column 2 and takes 25
        // bytes with commas up to column 77, and its backslash makes 78. The first byte is written
        // even when a long name has already used up the width.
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

// Why the text format cannot hold `name` as it stands, or null: a line break would end its line, a
// NUL is read by no reader of the text as part of a name, and an unpaired surrogate has no UTF-8 form.
const char* Unwritable(std::u16string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        if (unit == u'\n' || unit == u'\r') return "a line break";
        if (unit == u'\0') return "a NUL";
        if (detail::IsHighSurrogate(unit) && i + 1 < name.size() && detail::IsLowSurrogate(name[i + 1])) {
            ++i;
        } else if (detail::IsHighSurrogate(unit) || detail::IsLowSurrogate(unit)) {
            return "an unpaired surrogate";
        }
    }
    return nullptr;
}

}  // namespace

// Makes a name printable for error messages: a line feed shows as <U+000A> and a lone surrogate as
// <U+D800>. A surrogate pair is converted in one call, since neither half has a UTF-8 form alone.
std::string ShownName(std::u16string_view name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        const bool pair = detail::IsHighSurrogate(unit) && i + 1 < name.size() && detail::IsLowSurrogate(name[i + 1]);
        const bool unpaired = !pair && (detail::IsHighSurrogate(unit) || detail::IsLowSurrogate(unit));
        if (unit < 0x20 || unit == 0x7F || unpaired) {
            char code[16];
            std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(unit));
            shown += code;
        } else {
            shown += Utf8FromUtf16(name.substr(i, pair ? 2 : 1));
            i += pair ? 1 : 0;
        }
    }
    return shown;
}

TextWriter::TextWriter(NameForm form, std::string buffer) : form_(form), out_(std::move(buffer)) {
    // Replaces whatever the passed buffer held; its old text never reaches the output.
    out_.assign(kHeader);
    out_ += "\n\n";
}

// Only the Comparable form spells out unwritable units. For Exact, Section and Value have already
// refused such names, and Lossy leaves them to Utf8FromUtf16.
std::string TextWriter::Encoded(std::u16string_view name) const {
    if (form_ != NameForm::Comparable || Unwritable(name) == nullptr) return Utf8FromUtf16(name);
    std::string encoded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i];
        const bool pair = detail::IsHighSurrogate(unit) && i + 1 < name.size() && detail::IsLowSurrogate(name[i + 1]);
        if (unit == u'\n' || unit == u'\r' || unit == u'\0') {
            encoded += '\xC0';  // an overlong form
            // A line feed becomes C0 8A, a carriage return C0 8D and a NUL C0 80. No valid UTF-8
            // contains C0, so these cannot be mistaken for another name's bytes.
            encoded += static_cast<char>(0x80 | unit);
        } else if (!pair && (detail::IsHighSurrogate(unit) || detail::IsLowSurrogate(unit))) {
            // A lone D800 becomes ED A0 80, which keeps different lone surrogates distinct.
            encoded += static_cast<char>(0xE0 | (unit >> 12));  // the three bytes UTF-8 would give it
            encoded += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            encoded += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            encoded += Utf8FromUtf16(name.substr(i, pair ? 2 : 1));
            i += pair ? 1 : 0;
        }
    }
    return encoded;
}

// Keeps the first problem only. Once failed_ is set, Section and Value return false without
// writing, and the false given here lets them return the refusal directly.
bool TextWriter::Refuse(const std::string& what, const char* problem) {
    if (!failed_) {
        failed_ = true;
        error_ = what + " holds " + problem + ", which a registry file cannot hold";
    }
    return false;
}

bool TextWriter::Section(std::u16string_view path, bool remove) {
    if (failed_) return false;
    EndSection();
    const bool exact = form_ == NameForm::Exact;
    // Checked before any of the header is written, though the previous section has been closed by
    // then. The path is remembered only afterwards, for the messages of Value.
    if (const char* problem = exact ? Unwritable(path) : nullptr) return Refuse("the key " + ShownName(path), problem);
    path_ = path;
    out_ += remove ? "[-" : "[";
    out_ += Encoded(path);
    out_ += "]\n";
    open_ = true;
    return true;
}

void TextWriter::EndSection() {
    // The flag makes a second call harmless, so Section and Take can both close a section without
    // adding two blank lines.
    if (open_) out_ += '\n';
    open_ = false;
}

bool TextWriter::Value(std::u16string_view name, bool remove, std::uint32_t type, std::span<const std::uint8_t> data) {
    if (failed_) return false;
    if (const char* problem = form_ == NameForm::Exact ? Unwritable(name) : nullptr) {
        return Refuse("the value \"" + ShownName(name) + "\" of " + ShownName(path_), problem);
    }
    // Marks where this line begins, so that AppendHex knows the column already reached: 5 bytes
    // for `"ab"=`.
    const std::size_t start = out_.size();
    // The format writes a key's default value, the one with an empty name, as an unquoted @.
    if (name.empty()) {
        out_ += '@';
    } else {
        out_ += '"' + Encoded(Escaped(name)) + '"';
    }
    out_ += '=';
    if (remove) {
        out_ += '-';
    } else if (type == platform::REG_SZ && IsQuotableString(data)) {
        std::u16string text = Units(data);
        // The terminator is implied by the quotes, so it is not written.
        text.pop_back();
        out_ += '"' + Utf8FromUtf16(Escaped(text)) + '"';
    } else if (type == platform::REG_DWORD && data.size() == 4) {
        char number[16];
        const auto value = little_endian::Load<std::uint32_t>(data.data());
        std::snprintf(number, sizeof number, "dword:%08x", value);
        out_ += number;
    } else {
        // Takes what the short forms cannot hold exactly, such as a REG_SZ without its NUL or a
        // REG_DWORD that is not 4 bytes long. Empty data leaves just the prefix.
        AppendHex(out_, out_.size() - start, type, data);
    }
    out_ += '\n';
    return true;
}

bool TextWriter::Entry(const ValueEntry& entry) { return Value(entry.name, entry.remove, entry.type, entry.data); }

// Call this last: it closes the open section and moves the text out of the writer.
std::string TextWriter::Take() {
    EndSection();
    return std::move(out_);
}

bool Write(const Document& document, std::string& text, std::string& error) {
    TextWriter writer(NameForm::Exact);
    for (const KeySection& section : document.keys) {
        if (!writer.Section(section.path, section.remove)) break;
        for (const ValueEntry& entry : section.values) {
            // Leaves the inner loop only; the next call to Section then returns false and ends the
            // outer one. On failure `text` is left as it was.
            if (!writer.Entry(entry)) break;
        }
    }
    if (writer.Failed()) {
        error = writer.Error();
        return false;
    }
    text = writer.Take();
    return true;
}

// The Lossy form never refuses a name, so the results can be ignored and some text is always
// returned.
std::string Write(const Document& document) {
    TextWriter writer(NameForm::Lossy);
    for (const KeySection& section : document.keys) {
        (void)writer.Section(section.path, section.remove);
        for (const ValueEntry& entry : section.values) (void)writer.Entry(entry);
    }
    return writer.Take();
}

}  // namespace host::registry_text
