// Reader of the registry-editor text format: decoding line by line, line joining, sections, value lines,
// limits.
#include <algorithm>
#include <optional>

#include "platform/host/little_endian.h"
#include "platform/host/registry/registry_text.h"
#include "platform/host/utf_codec.h"
#include "platform/host/registry/registry_tree.h"

namespace host::registry_text {

namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

// UTF-8 to UTF-16, refusing malformed sequences (a literal U+FFFD in the text is fine).
bool DecodeUtf8Strictly(std::string_view bytes, std::u16string& text) {
    // A line is almost always ASCII: each unit is its byte, written into room made once.
    text.resize(bytes.size());
    // Counts units written while `at` counts bytes read. They part after the first non-ASCII
    // sequence, so the last resize cuts the unused room: two bytes C3 A9 leave one unit.
    std::size_t units = 0;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[at]);
        if (lead < 0x80) {
            text[units++] = static_cast<char16_t>(lead);
            ++at;
            continue;
        }
        // DecodeUtf8 moves `at` past the sequence, so its start is kept for the check below.
        const std::size_t start = at;
        const char32_t point = host::detail::DecodeUtf8(bytes, at);
        // The decoder's result alone cannot tell a malformed sequence from a U+FFFD that was
        // written out. Only the bytes EF BF BD make it genuine.
        if (point == host::detail::kReplacementCharacter && bytes.substr(start, 3) != "\xEF\xBF\xBD") return false;
        // A sequence of n bytes gives at most n units (two for four bytes), so the room suffices.
        host::detail::EncodeUtf16(point, [&](char16_t unit) { text[units++] = unit; });
    }
    text.resize(units);
    return true;
}

// A carriage return is not blank here; NextLine drops the one that ends a line.
bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

// Returns a view into the caller's storage. Views made from `line_` hold only until the next
// NextLine call rewrites it.
std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Folds both sides with the tree's own FoldUnit, so `DWORD:` and `Hex:` are taken like their
// lower-case forms.
bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (registry::FoldUnit(text[i]) != registry::FoldUnit(prefix[i])) return false;
    }
    return true;
}

int HexDigit(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') return unit - u'0';
    if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
    if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
    return -1;
}

// 1 to `maxDigits` hexadecimal digits, nothing else.
std::optional<std::uint32_t> ParseHexNumber(std::u16string_view text, std::size_t maxDigits) {
    // The length limit also guards the shift below: callers pass 2 or 8, and eight digits just
    // fill 32 bits. A larger limit would push the leading digits out unnoticed.
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    std::uint32_t number = 0;
    for (const char16_t unit : text) {
        const int digit = HexDigit(unit);
        if (digit < 0) return std::nullopt;
        // For "1f" the number goes 1, then 16 | 15 = 31.
        number = (number << 4) | static_cast<std::uint32_t>(digit);
    }
    return number;
}

// Reads a quoted string with \\ and \" escapes from the start of `text`; `rest` is what follows it.
std::optional<std::u16string> ReadQuoted(std::u16string_view text, std::u16string_view& rest, std::string& what) {
    std::u16string result;
    // Starts at 1 because the caller has already seen the opening quote. Text `"a\"b"=x` gives a"b
    // and leaves `=x` in `rest`, which is set only on success.
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == u'"') {
            rest = text.substr(i + 1);
            return result;
        }
        if (text[i] == u'\\') {
            if (i + 1 >= text.size() || (text[i + 1] != u'\\' && text[i + 1] != u'"')) {
                what = "unknown escape in a quoted string (only \\\\ and \\\" are allowed)";
                return std::nullopt;
            }
            // Steps onto the escaped unit, so an escaped quote is appended and not taken as the
            // end of the string.
            ++i;
        }
        result += text[i];
    }
    what = "unterminated quoted string";
    return std::nullopt;
}

// Splits at commas and allows blanks around each byte. An empty list is valid and gives no bytes,
// while "01," fails because nothing follows its comma. A single digit counts as a byte, so "1,a"
// gives 01 0A.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::u16string_view list) {
    std::vector<std::uint8_t> bytes;
    list = Trim(list);
    if (list.empty()) return bytes;
    while (true) {
        const std::size_t cut = list.find(u',');
        const auto byte = ParseHexNumber(Trim(list.substr(0, cut)), 2);
        if (!byte) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(*byte));
        if (cut == std::u16string_view::npos) return bytes;
        list.remove_prefix(cut + 1);
    }
}

// Lays the text out as REG_SZ data: little-endian UTF-16 with a two-byte terminator. "ab" becomes
// 61 00 62 00 00 00, and empty text still gives two zero bytes.
std::vector<std::uint8_t> StringData(std::u16string_view text) {
    std::vector<std::uint8_t> data;
    data.reserve((text.size() + 1) * 2);
    for (const char16_t unit : text) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

}  // namespace

// Picks the encoding from the byte order mark: FF FE means little-endian UTF-16, and everything
// else is read as UTF-8, with or without its mark. A failure found here makes the first Next
// return false.
SectionReader::SectionReader(std::string_view bytes) : bytes_(bytes) {
    if (bytes_.size() >= 2 && static_cast<unsigned char>(bytes_[0]) == 0xFF && static_cast<unsigned char>(bytes_[1]) == 0xFE) {
        bytes_.remove_prefix(2);
        utf16_ = true;
        if (bytes_.size() % 2 != 0) {
            int lines = 1;
            // Counts line feeds over whole units so that the error names the last line, where the
            // odd byte sits. The byte 0A alone is not enough, as it can be half of another
            // character.
            for (std::size_t i = 0; i + 1 < bytes_.size(); i += 2) lines += bytes_[i] == '\n' && bytes_[i + 1] == '\0';
            Fail(lines, "odd number of bytes in UTF-16 text");
        }
    } else if (bytes_.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes_.remove_prefix(3);
    }
}

bool SectionReader::Fail(int line, const std::string& what) {
    if (failed_) return false;  // the first failure is the one reported
    failed_ = true;
    error_ = "line " + std::to_string(line) + ": " + what;
    return false;
}

bool SectionReader::NextLine() {
    if (failed_ || at_ >= bytes_.size()) return false;
    ++number_;
    if (utf16_) {
        line_.clear();
        std::size_t i = at_;
        for (; i + 1 < bytes_.size(); i += 2) {
            const auto unit = little_endian::Load<char16_t>(bytes_.data() + i);
            if (unit == u'\n') break;
            line_ += unit;
        }
        at_ = i + 2;
    } else {
        const std::size_t cut = bytes_.find('\n', at_);
        const std::string_view bytes = bytes_.substr(at_, cut == std::string_view::npos ? std::string_view::npos : cut - at_);
        at_ = cut == std::string_view::npos ? bytes_.size() : cut + 1;
        if (!DecodeUtf8Strictly(bytes, line_)) return Fail(number_, "invalid UTF-8");
    }
    if (!line_.empty() && line_.back() == u'\r') line_.pop_back();
    return true;
}

// Blank lines may come before the header, but the first line with text must be the header; even a
// comment there is refused.
bool SectionReader::ReadHeader() {
    while (NextLine()) {
        const std::u16string_view text = Trim(line_);
        if (text.empty()) continue;
        if (Utf8FromUtf16(text) == kHeader) return true;
        break;
    }
    if (failed_) return false;
    return Fail(number_ == 0 ? 1 : number_, "missing header \"Windows Registry Editor Version 5.00\"");
}

// Fills `section` with one key and all its values. Only the next key line or the end of the text
// shows that a section is complete, so the reader runs one line ahead. False means the end or a
// failure; the caller must ask Failed() which, and must not use `section` after a failure.
bool SectionReader::Next(KeySection& section) {
    if (failed_ || ended_) return false;
    if (!started_) {
        if (!ReadHeader()) return false;
        started_ = true;
    }
    bool have = false;
    while (true) {
        // A pending line is still in `line_` from the previous call, so it is used again without
        // reading.
        if (!pending_ && !NextLine()) {
            if (failed_) return false;
            ended_ = true;
            return have;
        }
        pending_ = false;
        const std::u16string_view text = Trim(line_);
        if (text.empty() || text.front() == u';') continue;
        std::string what;
        if (text.front() == u'[') {
            if (have) {
                // This key line belongs to the next section. It stays in `line_` for the next
                // call, and `number_` still matches it.
                pending_ = true;
                return true;
            }
            if (!ReadSection(text, number_, section, what)) return Fail(number_, what);
            have = true;
        } else if (text.front() == u'@' || text.front() == u'"') {
            if (!have) return Fail(number_, "value outside a key section");
            if (section.remove) return Fail(number_, "value under a deleted key");
            // JoinContinuations moves `where` on, so a bad hex value is reported at the last line
            // joined and not at the line of its name.
            int where = number_;
            if (!ReadValue(text, number_, section, what, where)) return Fail(where, what);
        } else {
            return Fail(number_, "expected a [key] line or a value line");
        }
    }
}

// Applies the tree's limits while reading, so that a bad path is reported with its line number.
bool SectionReader::CheckPath(std::u16string_view path, bool remove, std::string& what) {
    std::vector<std::u16string_view> components;
    // SplitPath accepts one trailing backslash and an empty path, but a key line may have neither,
    // so both are tested here as well.
    if (registry::SplitPath(path, components) != platform::ERROR_SUCCESS || components.empty() ||
        (path.size() > 0 && path.back() == u'\\')) {
        what = "empty key name component";
        return false;
    }
    if (registry::RootInfoNamed(components.front()) == nullptr) {
        what = "unknown root key \"" + Utf8FromUtf16(components.front()) + "\"";
        return false;
    }
    if (remove && components.size() == 1) {
        what = "a root key cannot be deleted";
        return false;
    }
    // The root is not counted as a level, hence the minus one.
    if (components.size() - 1 > registry::kMaxDepth) {
        what = "key deeper than 512 levels";
        return false;
    }
    for (const auto component : components) {
        if (component.size() > registry::kMaxKeyNameUnits) {
            what = "key name component longer than 255 characters";
            return false;
        }
    }
    return true;
}

bool SectionReader::ReadSection(std::u16string_view text, int number, KeySection& section, std::string& what) {
    // `text` is trimmed and starts with '[', so back() is valid. A lone "[" fails here, which
    // keeps the size() - 2 below from wrapping.
    if (text.back() != u']') {
        what = "key line does not end in ']'";
        return false;
    }
    std::u16string_view path = text.substr(1, text.size() - 2);
    // Callers such as Parse pass the same section again and again, so everything left from the
    // previous key is reset.
    section.values.clear();
    section.line = number;
    section.remove = false;
    if (!path.empty() && path.front() == u'-') {
        section.remove = true;
        path.remove_prefix(1);
    }
    if (!CheckPath(path, section.remove, what)) return false;
    section.path = path;
    return true;
}

// Joins the continuation lines of a hex value: each line that ends in a backslash goes on below.
bool SectionReader::JoinContinuations(std::u16string& data, int& where, std::string& what) {
    // Tests the joined text again after each line, so a chain of any length is followed. "01,\"
    // and then "  02" become "01,02".
    while (!data.empty() && data.back() == u'\\') {
        data.pop_back();
        if (!NextLine()) {
            // When NextLine itself failed, its error is already stored and Fail would ignore a
            // second one.
            if (!failed_) what = "continuation line missing at the end of the document";
            return false;
        }
        where = number_;
        // NextLine has overwritten `line_` by now, so views the callers took of the first line no
        // longer hold. `data` is a separate string for that reason.
        data += Trim(line_);
    }
    return true;
}

// Reads a name or @, an equals sign and the data. The entry joins the section only once all of it
// has parsed. @ leaves the name empty, which stands for the key's default value.
bool SectionReader::ReadValue(std::u16string_view text, int number, KeySection& section, std::string& what, int& where) {
    ValueEntry entry;
    entry.line = number;
    std::u16string_view rest;
    if (text.front() == u'@') {
        rest = text.substr(1);
    } else {
        auto name = ReadQuoted(text, rest, what);
        if (!name) return false;
        entry.name = std::move(*name);
    }
    if (entry.name.size() > registry::kMaxValueNameUnits) {
        what = "value name longer than 16383 characters";
        return false;
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != u'=') {
        what = "expected '=' after the value name";
        return false;
    }
    rest = Trim(rest.substr(1));
    // Must come last among the steps that use `text` and `rest`, because a hex value may read
    // further lines into `line_`.
    if (!ReadData(rest, entry, what, where)) return false;
    section.values.push_back(std::move(entry));
    return true;
}

bool SectionReader::ReadData(std::u16string_view rest, ValueEntry& entry, std::string& what, int& where) {
    // A bare dash marks the value for deletion; type and data are left as they were made.
    if (rest == u"-") {
        entry.remove = true;
        return true;
    }
    if (!rest.empty() && rest.front() == u'"') {
        std::u16string_view after;
        auto text = ReadQuoted(rest, after, what);
        if (!text) return false;
        if (!Trim(after).empty()) {
            what = "text after the closing quote";
            return false;
        }
        entry.type = REG_SZ;
        entry.data = StringData(*text);
        return true;
    }
    if (StartsWithNoCase(rest, u"dword:")) {
        const auto number = ParseHexNumber(rest.substr(6), 8);
        if (!number) {
            what = "dword: needs 1 to 8 hexadecimal digits";
            return false;
        }
        entry.type = REG_DWORD;
        // Stores the lowest byte first: dword:12345678 gives 78 56 34 12.
        for (int shift = 0; shift < 32; shift += 8) entry.data.push_back(static_cast<std::uint8_t>(*number >> shift));
        return true;
    }
    // Matches only the common start of `hex:` and `hex(N):`; ReadHex checks what follows it.
    if (StartsWithNoCase(rest, u"hex")) return ReadHex(rest.substr(3), entry, what, where);
    what = "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)";
    return false;
}

bool SectionReader::ReadHex(std::u16string_view rest, ValueEntry& entry, std::string& what, int& where) {
    entry.type = REG_BINARY;
    if (!rest.empty() && rest.front() == u'(') {
        const std::size_t close = rest.find(u')');
        // For "(7)" `close` is 2, so one digit is parsed. "()" gives an empty number and is
        // refused, as is a missing parenthesis.
        const auto type = close == std::u16string_view::npos ? std::nullopt : ParseHexNumber(rest.substr(1, close - 1), 8);
        if (!type) {
            what = "hex(N): needs a hexadecimal type number";
            return false;
        }
        entry.type = *type;
        rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest.front() != u':') {
        what = "expected ':' after hex";
        return false;
    }
    // A copy, not a view, because joining lines rewrites the buffer that `rest` points into.
    std::u16string list(Trim(rest.substr(1)));
    if (!JoinContinuations(list, where, what)) return false;
    auto bytes = ParseHexBytes(list);
    if (!bytes) {
        what = "bytes must be comma-separated pairs of hexadecimal digits";
        return false;
    }
    entry.data = std::move(*bytes);
    return true;
}

namespace {

}  // namespace

// Reads into a local document and moves it out only on success, so the caller's document is
// untouched when this returns false with `error` set.
bool Parse(std::string_view bytes, Document& document, std::string& error) {
    SectionReader reader(bytes);
    Document parsed;
    KeySection section;
    while (reader.Next(section)) parsed.keys.push_back(section);
    if (reader.Failed()) {
        error = reader.Error();
        return false;
    }
    document = std::move(parsed);
    return true;
}

}  // namespace host::registry_text
