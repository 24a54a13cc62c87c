// Reader of the registry-editor text format: decoding, line joining, sections, value lines, limits.
#include <algorithm>
#include <optional>

#include "platform/host/registry/registry_text.h"
#include "platform/host/utf_codec.h"
#include "platform/host/registry/registry_tree.h"

namespace host::registry_text {

namespace {

using platform::REG_BINARY;
using platform::REG_DWORD;
using platform::REG_SZ;

struct Line {
    std::u16string_view text;
    int number;
};

struct Failure {
    int line;
    std::string what;
};

// UTF-8 to UTF-16, refusing malformed sequences (a literal U+FFFD in the text is fine).
bool DecodeUtf8Strictly(std::string_view bytes, std::u16string& text, std::size_t& badOffset) {
    text.clear();
    text.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t start = at;
        const char32_t point = host::detail::DecodeUtf8(bytes, at);
        if (point == host::detail::kReplacementCharacter && bytes.substr(start, 3) != "\xEF\xBF\xBD") {
            badOffset = start;
            return false;
        }
        host::detail::EncodeUtf16(point, [&text](char16_t unit) { text += unit; });
    }
    return true;
}

bool DecodeDocument(std::string_view bytes, std::u16string& text, Failure& failure) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        bytes.remove_prefix(2);
        text.clear();
        text.reserve(bytes.size() / 2);
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            text += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8));
        }
        if (bytes.size() % 2 != 0) {
            failure = {static_cast<int>(std::count(text.begin(), text.end(), u'\n')) + 1,
                       "odd number of bytes in UTF-16 text"};
            return false;
        }
        return true;
    }
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    std::size_t badOffset = 0;
    if (!DecodeUtf8Strictly(bytes, text, badOffset)) {
        failure = {static_cast<int>(std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(badOffset), '\n')) + 1,
                   "invalid UTF-8"};
        return false;
    }
    return true;
}

std::vector<Line> SplitLines(std::u16string_view text) {
    std::vector<Line> lines;
    int number = 1;
    while (!text.empty()) {
        const std::size_t cut = text.find(u'\n');
        std::u16string_view line = text.substr(0, cut);
        if (!line.empty() && line.back() == u'\r') line.remove_suffix(1);
        lines.push_back({line, number++});
        if (cut == std::u16string_view::npos) break;
        text.remove_prefix(cut + 1);
    }
    return lines;
}

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t'; }

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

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
    if (text.empty() || text.size() > maxDigits) return std::nullopt;
    std::uint32_t number = 0;
    for (const char16_t unit : text) {
        const int digit = HexDigit(unit);
        if (digit < 0) return std::nullopt;
        number = (number << 4) | static_cast<std::uint32_t>(digit);
    }
    return number;
}

// Reads a quoted string with \\ and \" escapes from the start of `text`; `rest` is what follows it.
std::optional<std::u16string> ReadQuoted(std::u16string_view text, std::u16string_view& rest, std::string& what) {
    std::u16string result;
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
            ++i;
        }
        result += text[i];
    }
    what = "unterminated quoted string";
    return std::nullopt;
}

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

class Reader {
public:
    explicit Reader(std::vector<Line> lines) : lines_(std::move(lines)) {}

    bool Run(Document& document, Failure& failure) {
        if (!ReadHeader()) return Fail(failure, next_ == 0 ? 1 : lines_[next_ - 1].number, "missing header \"Windows Registry Editor Version 5.00\"");
        while (next_ < lines_.size()) {
            const Line line = lines_[next_++];
            const std::u16string_view text = Trim(line.text);
            if (text.empty() || text.front() == u';') continue;
            std::string what;
            if (text.front() == u'[') {
                if (!ReadSection(text, line.number, document, what)) return Fail(failure, line.number, what);
            } else if (text.front() == u'@' || text.front() == u'"') {
                if (document.keys.empty()) return Fail(failure, line.number, "value outside a key section");
                if (document.keys.back().remove) return Fail(failure, line.number, "value under a deleted key");
                int where = line.number;
                if (!ReadValue(text, line.number, document.keys.back(), what, where)) return Fail(failure, where, what);
            } else {
                return Fail(failure, line.number, "expected a [key] line or a value line");
            }
        }
        return true;
    }

private:
    static bool Fail(Failure& failure, int line, std::string what) {
        failure = {line, std::move(what)};
        return false;
    }

    bool ReadHeader() {
        while (next_ < lines_.size()) {
            const std::u16string_view text = Trim(lines_[next_++].text);
            if (text.empty()) continue;
            return Utf8FromUtf16(text) == kHeader;
        }
        return false;
    }

    static bool CheckPath(std::u16string_view path, bool remove, std::string& what) {
        std::vector<std::u16string_view> components;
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

    static bool ReadSection(std::u16string_view text, int number, Document& document, std::string& what) {
        if (text.back() != u']') {
            what = "key line does not end in ']'";
            return false;
        }
        std::u16string_view path = text.substr(1, text.size() - 2);
        KeySection section;
        section.line = number;
        if (!path.empty() && path.front() == u'-') {
            section.remove = true;
            path.remove_prefix(1);
        }
        if (!CheckPath(path, section.remove, what)) return false;
        section.path = path;
        document.keys.push_back(std::move(section));
        return true;
    }

    // Joins the continuation lines of a hex value: each line that ends in a backslash goes on below.
    bool JoinContinuations(std::u16string& data, int& where, std::string& what) {
        while (!data.empty() && data.back() == u'\\') {
            data.pop_back();
            if (next_ >= lines_.size()) {
                what = "continuation line missing at the end of the document";
                return false;
            }
            where = lines_[next_].number;
            data += Trim(lines_[next_++].text);
        }
        return true;
    }

    bool ReadValue(std::u16string_view text, int number, KeySection& section, std::string& what, int& where) {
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
        if (!ReadData(rest, entry, what, where)) return false;
        section.values.push_back(std::move(entry));
        return true;
    }

    bool ReadData(std::u16string_view rest, ValueEntry& entry, std::string& what, int& where) {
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
            for (int shift = 0; shift < 32; shift += 8) entry.data.push_back(static_cast<std::uint8_t>(*number >> shift));
            return true;
        }
        if (StartsWithNoCase(rest, u"hex")) return ReadHex(rest.substr(3), entry, what, where);
        what = "unknown value data (expected \"text\", dword:, hex:, hex(N): or -)";
        return false;
    }

    bool ReadHex(std::u16string_view rest, ValueEntry& entry, std::string& what, int& where) {
        entry.type = REG_BINARY;
        if (!rest.empty() && rest.front() == u'(') {
            const std::size_t close = rest.find(u')');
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

    std::vector<Line> lines_;
    std::size_t next_ = 0;
};

}  // namespace

bool Parse(std::string_view bytes, Document& document, std::string& error) {
    std::u16string text;
    Failure failure;
    Document parsed;
    if (!DecodeDocument(bytes, text, failure) || !Reader(SplitLines(text)).Run(parsed, failure)) {
        error = "line " + std::to_string(failure.line) + ": " + failure.what;
        return false;
    }
    document = std::move(parsed);
    return true;
}

}  // namespace host::registry_text
