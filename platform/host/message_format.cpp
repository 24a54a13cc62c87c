// Host message formatting from a data-file module's message table: lookup by identifier, inserts
// from an argument array, and the escape sequences of message text.
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/host/little_endian.h"
#include "platform/host/resource_image.h"
#include "platform/host/no_exceptions.h"
#include "platform/win_api.h"

namespace platform {
namespace {

// Produces a message in three stages: find the module's message table, scan its blocks for the
// identifier and decode that entry to UTF-16, then expand the percent sequences into a string.
// FormatMessageW runs a stage only if the one before it succeeded, and copies to the caller's
// buffer once the whole result is known to fit, so these failures leave the buffer untouched. The
// helpers return error codes, which FormatMessageW passes to SetLastError. Table offsets are read
// through Read, and a read that yields nothing counts as invalid data.
constexpr WORD kMessageTableName = 1;
constexpr WORD kMessageTableType = 11;
constexpr WORD kEntryAnsi = 0;
constexpr WORD kEntryUtf16 = 1;
constexpr WORD kEntryUtf8 = 2;
constexpr DWORD kKeepHardBreaksOnly = FORMAT_MESSAGE_MAX_WIDTH_MASK;
constexpr DWORD kModelledFlags = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS |
                                 FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;

using Bytes = std::span<const std::uint8_t>;
using host::little_endian::Read;

// Refuses what is not modelled: other sources, allocated buffers, line widths other than "as stored"
// and "hard breaks only".
bool FlagsModelled(DWORD flags) {
    // The modelled flags include the whole width mask, so a width such as 80 passes the first test
    // below and has to be refused by the comparison of its own.
    const DWORD width = flags & FORMAT_MESSAGE_MAX_WIDTH_MASK;
    return (flags & ~kModelledFlags) == 0 && (flags & FORMAT_MESSAGE_FROM_HMODULE) != 0 &&
           (width == 0 || width == kKeepHardBreaksOnly);
}

// On success `table` is a view of the resource's bytes, not a copy, so it must not outlive them. A
// language of 0 is passed on as no language at all.
DWORD FindMessageTable(HMODULE module, DWORD languageId, Bytes& table) {
    host::detail::ResourceId type;
    type.number = kMessageTableType;
    host::detail::ResourceId name;
    name.number = kMessageTableName;
    const auto language = languageId == 0 ? std::nullopt : std::optional<WORD>(static_cast<WORD>(languageId));
    DWORD error = ERROR_SUCCESS;
    const auto* entry = host::detail::FindOpenResource(module, type, name, language, error);
    if (entry == nullptr) {
        // A module without any resources has no message table either.
        return error == ERROR_RESOURCE_DATA_NOT_FOUND ? ERROR_RESOURCE_TYPE_NOT_FOUND : error;
    }
    table = entry->data;
    return ERROR_SUCCESS;
}

// The stored text up to its first NUL, as UTF-16.
DWORD DecodeEntry(Bytes stored, WORD flags, std::u16string& text) {
    if (flags == kEntryUtf16) {
        // The bound drops an odd last byte, and memcpy reads each unit because table offsets need
        // not be aligned.
        for (std::size_t at = 0; at + 1 < stored.size(); at += 2) {
            char16_t unit = 0;
            std::memcpy(&unit, stored.data() + at, 2);
            if (unit == u'\0') break;
            text += unit;
        }
        return ERROR_SUCCESS;
    }
    if (flags != kEntryAnsi && flags != kEntryUtf8) return ERROR_INVALID_DATA;
    const auto* bytes = reinterpret_cast<const char*>(stored.data());
    const auto* end = static_cast<const char*>(std::memchr(bytes, '\0', stored.size()));
    // Text without a NUL runs to the end of the entry.
    const int count = static_cast<int>(end != nullptr ? end - bytes : static_cast<std::ptrdiff_t>(stored.size()));
    // MultiByteToWideChar treats a count of 0 as an error, so empty text returns before the call.
    if (count == 0) return ERROR_SUCCESS;
    const UINT codePage = flags == kEntryUtf8 ? CP_UTF8 : CP_ACP;
    text.resize(static_cast<std::size_t>(count) * 2);  // every byte gives at most two units
    const int units = MultiByteToWideChar(codePage, 0, bytes, count, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(units));
    return ERROR_SUCCESS;
}

// The table starts with a 32-bit block count, followed by 12-byte records of lowest id, highest id
// and offset of the first entry. Entries follow one another, each with a 16-bit length that
// includes its 4-byte header, then 16-bit flags. For message 102 in a block that starts at id 100
// and offset 40, entry lengths of 20 and 24 lead from 40 over 60 to 84.
DWORD FindMessageText(Bytes table, DWORD messageId, std::u16string& text) {
    const auto blockCount = Read<std::uint32_t>(table, 0);
    if (!blockCount) return ERROR_INVALID_DATA;
    // The 64-bit counter keeps block * 12 from wrapping, even for a count near the 32-bit limit.
    for (std::uint64_t block = 0; block < *blockCount; ++block) {
        const auto lowId = Read<std::uint32_t>(table, 4 + block * 12);
        const auto highId = Read<std::uint32_t>(table, 8 + block * 12);
        const auto entries = Read<std::uint32_t>(table, 12 + block * 12);
        if (!lowId || !highId || !entries) return ERROR_INVALID_DATA;
        if (messageId < *lowId || messageId > *highId) continue;
        std::uint64_t at = *entries;
        // Needs no upper bound: the range check above ensures that id reaches messageId, and a
        // damaged table ends the loop through the length check.
        for (std::uint32_t id = *lowId;; ++id) {
            const auto length = Read<WORD>(table, at);
            const auto flags = Read<WORD>(table, at + 2);
            // A length of at least 4 keeps the subtraction below from wrapping and moves the scan
            // forward. The size difference cannot wrap either, as both reads at `at` have
            // succeeded by then.
            if (!length || !flags || *length < 4 || table.size() - at < *length) return ERROR_INVALID_DATA;
            if (id == messageId) return DecodeEntry(table.subspan(at + 4, *length - 4u), *flags, text);
            at += *length;
        }
    }
    return ERROR_MR_MID_NOT_FOUND;
}

// Holds the options and borrows the argument array. The position in the message is passed by
// reference, and Insert and Escape move it past the sequence they handled.
class MessageFormatter {
public:
    MessageFormatter(DWORD flags, const DWORD_PTR* arguments) : flags_(flags), arguments_(arguments) {}

    // Expands `message` into `out`; returns 0 or the error code.
    DWORD Format(std::u16string_view message, std::u16string& out) {
        for (std::size_t at = 0; at < message.size();) {
            const char16_t unit = message[at];
            // A percent sign that ends the message has nothing to escape and is copied as it is.
            if (unit == u'%' && at + 1 < message.size()) {
                const char16_t next = message[at + 1];
                if (next == u'0') return ERROR_SUCCESS;  // ends the message, no line break after it
                const DWORD error = next >= u'1' && next <= u'9' ? Insert(message, at, out) : Escape(next, at, out);
                if (error != ERROR_SUCCESS) return error;
            } else if ((unit == u'\r' || unit == u'\n') && LineBreaksBecomeSpaces()) {
                // A CR LF pair is one line break.
                at += unit == u'\r' && at + 1 < message.size() && message[at + 1] == u'\n' ? 2 : 1;
                out += u' ';
            } else {
                out += unit;
                ++at;
            }
        }
        return ERROR_SUCCESS;
    }

private:
    bool LineBreaksBecomeSpaces() const { return (flags_ & FORMAT_MESSAGE_MAX_WIDTH_MASK) == kKeepHardBreaksOnly; }

    // Writes straight to the output, so the breaks from "%n" and "%r" survive even when stored
    // line breaks become spaces.
    static DWORD Escape(char16_t next, std::size_t& at, std::u16string& out) {
        switch (next) {
            case u'n': out += u"\r\n"; break;
            case u'r': out += u'\r'; break;
            case u't': out += u'\t'; break;
            default: out += next; break;  // "%%", "%.", "%!", "% " and the like stand for the character itself
        }
        at += 2;
        return ERROR_SUCCESS;
    }

    // "%N" or "%N!s!" with N from 1 to 99.
    DWORD Insert(std::u16string_view message, std::size_t& at, std::u16string& out) const {
        const std::size_t start = at;
        // Takes at most two digits: "%12!s!" reads arguments_[11], while "%123" is insert 12
        // followed by the character 3.
        std::size_t number = static_cast<std::size_t>(message[at + 1] - u'0');
        at += 2;
        if (at < message.size() && message[at] >= u'0' && message[at] <= u'9') {
            number = number * 10 + static_cast<std::size_t>(message[at] - u'0');
            ++at;
        }
        // An exclamation mark right after the number opens a format, so "Hello %1!" fails for want
        // of a closing one. A literal mark is written "%1%!".
        if (at < message.size() && message[at] == u'!') {
            const std::size_t close = message.find(u'!', at + 1);
            if (close == std::u16string_view::npos) return ERROR_INVALID_PARAMETER;
            const std::u16string_view format = message.substr(at + 1, close - at - 1);
            // The three accepted formats mean the same here, a UTF-16 string; numeric formats and
            // widths are refused.
            if (format != u"s" && format != u"ls" && format != u"ws") return ERROR_INVALID_PARAMETER;
            at = close + 1;
        }
        // Tested after parsing, so a malformed format fails even when inserts are ignored. The
        // sequence is copied from `start`, format included.
        if ((flags_ & FORMAT_MESSAGE_IGNORE_INSERTS) != 0) {
            out += message.substr(start, at - start);
            return ERROR_SUCCESS;
        }
        if (arguments_ == nullptr) return ERROR_INVALID_PARAMETER;
        // The number is at least 1, so the index cannot go below 0. The array's length is unknown
        // here: the caller must supply as many entries as the highest insert.
        const auto* text = reinterpret_cast<const char16_t*>(arguments_[number - 1]);
        out += text != nullptr ? std::u16string_view(text) : std::u16string_view(u"(null)");
        return ERROR_SUCCESS;
    }

    DWORD flags_;
    // May be null as long as no insert has to be expanded.
    const DWORD_PTR* arguments_;
};

}  // namespace

// `arguments` is always read as an array of string pointers, with or without FORMAT_MESSAGE_ARGUMENT_ARRAY.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     const DWORD_PTR* arguments) {
    return host::detail::FailOnOutOfMemory(DWORD{0}, [&]() -> DWORD {
        if (!FlagsModelled(flags) || buffer == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        Bytes table;
        std::u16string message;
        std::u16string out;
        DWORD error = FindMessageTable(static_cast<HMODULE>(const_cast<void*>(source)), languageId, table);
        if (error == ERROR_SUCCESS) error = FindMessageText(table, messageId, message);
        if (error == ERROR_SUCCESS) error = MessageFormatter(flags, arguments).Format(message, out);
        // One unit is kept for the terminator: 5 units of text need a size of 6, and a size of 0
        // is refused even for empty text.
        if (error == ERROR_SUCCESS && out.size() >= size) error = ERROR_INSUFFICIENT_BUFFER;
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return 0;
        }
        std::memcpy(buffer, out.data(), out.size() * sizeof(char16_t));
        buffer[out.size()] = u'\0';
        return static_cast<DWORD>(out.size());
    });
}

}  // namespace platform
