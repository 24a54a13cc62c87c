// A writer of classic event log files: the header, one record per event (source, computer, identifier,
// type, category, insertion strings) and the end-of-file record, laid out as the event log service
// keeps a log that was closed cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Event types as a record holds them.
enum class EventType : std::uint16_t { Error = 0x0001, Warning = 0x0002, Information = 0x0004 };

struct EventRecord {
    std::u16string source;
    std::u16string computer;
    std::uint32_t eventId = 0;
    EventType type = EventType::Information;
    std::uint16_t category = 0;
    std::vector<std::u16string> strings;
    std::uint32_t timeGenerated = 0;  // seconds since 1970-01-01 UTC
};

namespace event_log_detail {

constexpr std::uint32_t kSignature = 0x654C664C;  // "LfLe"
constexpr std::uint32_t kHeaderSize = 0x30;
constexpr std::uint32_t kRecordFixedSize = 0x38;
constexpr std::uint32_t kEndRecordSize = 0x28;

inline void Put32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
inline void Put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
inline void PutText(std::string& out, std::u16string_view text) {
    for (const char16_t unit : text) Put16(out, unit);
    Put16(out, 0);
}
inline void Set32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One record, numbered `number`: the fixed part, the two names, the strings, padding to a multiple of
// four and the record's length again at its end (the log is read backwards through it too).
inline std::string Record(const EventRecord& event, std::uint32_t number) {
    std::string names;
    PutText(names, event.source);
    PutText(names, event.computer);
    while ((kRecordFixedSize + names.size()) % 4 != 0) names.push_back('\0');
    std::string strings;
    for (const std::u16string& text : event.strings) PutText(strings, text);
    const auto stringOffset = static_cast<std::uint32_t>(kRecordFixedSize + names.size());
    const auto dataOffset = static_cast<std::uint32_t>(stringOffset + strings.size());
    std::string record;
    Put32(record, 0);  // length, set below
    Put32(record, kSignature);
    Put32(record, number);
    Put32(record, event.timeGenerated);
    Put32(record, event.timeGenerated);  // time written
    Put32(record, event.eventId);
    Put16(record, static_cast<std::uint16_t>(event.type));
    Put16(record, static_cast<std::uint16_t>(event.strings.size()));
    Put16(record, event.category);
    Put16(record, 0);  // reserved flags
    Put32(record, 0);  // closing record number
    Put32(record, stringOffset);
    Put32(record, 0);  // no user identifier: its length
    Put32(record, stringOffset);  // and its offset, where it would precede the strings
    Put32(record, 0);  // no binary data: its length
    Put32(record, dataOffset);  // and its offset
    record += names;
    record += strings;
    while (record.size() % 4 != 0) record.push_back('\0');
    const auto length = static_cast<std::uint32_t>(record.size() + 4);
    Put32(record, length);
    Set32(record, 0, length);
    return record;
}

}  // namespace event_log_detail

// The bytes of a log holding `events` in order, numbered from 1.
inline std::string EventLogFile(const std::vector<EventRecord>& events) {
    using namespace event_log_detail;
    std::string records;
    std::uint32_t number = 1;
    for (const EventRecord& event : events) records += Record(event, number++);
    const std::uint32_t endOffset = kHeaderSize + static_cast<std::uint32_t>(records.size());
    const std::uint32_t fileSize = endOffset + kEndRecordSize;
    std::string file;
    Put32(file, kHeaderSize);
    Put32(file, kSignature);
    Put32(file, 1);  // major version
    Put32(file, 1);  // minor version
    Put32(file, kHeaderSize);  // the oldest record's offset
    Put32(file, endOffset);  // the end-of-file record's offset
    Put32(file, number);  // the next record's number
    Put32(file, 1);  // the oldest record's number
    Put32(file, fileSize);  // the log's size
    Put32(file, 0);  // flags: closed cleanly, not wrapped, not full
    Put32(file, 0);  // retention
    Put32(file, kHeaderSize);
    file += records;
    Put32(file, kEndRecordSize);
    for (const std::uint32_t marker : {0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u}) Put32(file, marker);
    Put32(file, kHeaderSize);
    Put32(file, endOffset);
    Put32(file, number);
    Put32(file, 1);
    Put32(file, kEndRecordSize);
    return file;
}

// UTF-8 to UTF-16 (the tests and the writer program take their texts as UTF-8); false for bytes that
// are not UTF-8.
inline bool Utf16FromUtf8(std::string_view text, std::u16string& wide) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
        if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
        char32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        i += 1 + static_cast<std::size_t>(extra);
        if (point >= 0x10000) {
            point -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(point));
        }
    }
    return true;
}

}  // namespace test_support
