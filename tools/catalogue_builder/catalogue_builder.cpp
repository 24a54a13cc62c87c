// Build tool: turns the event catalogue text (one "id<TAB>text" line per message) into the bytes of a
// message-table resource, in the platform's published layout.
//
//   catalogue_builder <catalogue.txt> <output.bin>
//
// Layout written: a 32-bit block count; per block its lowest id, highest id and the offset of its first
// entry from the start of the resource; then the entries of every block in order. Each entry is a 16-bit
// length (its 4-byte header included), 16-bit flags (1: UTF-16 text) and the text in UTF-16 followed
// by CR, LF and a NUL, padded with NUL bytes to a multiple of 4. All numbers are little-endian.
//
// On bad input the tool prints one line, "catalogue_builder: FILE:LINE: what is wrong", writes nothing
// and exits with status 1.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Entry {
    std::uint32_t id;
    std::u16string text;  // without the CR LF NUL ending, which the writer adds
};

struct Block {
    std::uint32_t lowId;
    std::uint32_t highId;
    std::size_t firstEntry;  // index into the entry list
};

struct Failure {
    std::size_t line;  // 0 when the failure is not tied to a line
    std::string what;
};

constexpr std::uint16_t kUnicodeEntryFlag = 1;
constexpr std::size_t kBlockHeaderBytes = 12;
constexpr std::size_t kEntryHeaderBytes = 4;
constexpr std::u16string_view kTextEnding = u"\r\n";

// Decodes strict UTF-8 (no overlong forms, no surrogate code points) into UTF-16.
std::optional<std::u16string> Utf16FromUtf8(std::string_view text) {
    std::u16string result;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t codePoint = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            length = 1, codePoint = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2, codePoint = lead & 0x1F, minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, codePoint = lead & 0x0F, minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, codePoint = lead & 0x07, minimum = 0x10000;
        } else {
            return std::nullopt;
        }
        if (i + length > text.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return std::nullopt;
        }
        if (codePoint >= 0x10000) {
            codePoint -= 0x10000;
            result.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
            result.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
        } else {
            result.push_back(static_cast<char16_t>(codePoint));
        }
        i += length;
    }
    return result;
}

std::size_t PaddedToFour(std::size_t bytes) { return (bytes + 3) & ~std::size_t{3}; }

// Bytes of one entry: header, text, CR LF, NUL, padding.
std::size_t EntryBytes(const Entry& entry) {
    return PaddedToFour(kEntryHeaderBytes + (entry.text.size() + kTextEnding.size() + 1) * sizeof(char16_t));
}

std::optional<std::uint32_t> ParseIdentifier(std::string_view digits) {
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool HasControlCharacter(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

// Parses one "id<TAB>text" line; `previousId` is the id of the line before, if any.
std::optional<Failure> ParseEntryLine(std::string_view line, std::size_t lineNumber,
                                      std::optional<std::uint32_t> previousId, Entry& entry) {
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) return Failure{lineNumber, "expected an identifier, a tab and the text"};
    const auto id = ParseIdentifier(line.substr(0, tab));
    if (!id) return Failure{lineNumber, "the identifier is not a decimal number from 0 to 4294967295"};
    if (previousId && *id <= *previousId) return Failure{lineNumber, "identifiers must ascend"};
    const auto textBytes = line.substr(tab + 1);
    if (textBytes.empty()) return Failure{lineNumber, "the text is empty"};
    if (HasControlCharacter(textBytes)) return Failure{lineNumber, "the text holds a control character"};
    auto text = Utf16FromUtf8(textBytes);
    if (!text) return Failure{lineNumber, "the text is not valid UTF-8"};
    entry = Entry{*id, std::move(*text)};
    if (EntryBytes(entry) > 0xFFFF) return Failure{lineNumber, "the text is too long for one entry"};
    return std::nullopt;
}

// Reads the catalogue: comment lines ("#...") and empty lines are skipped; a leading UTF-8 byte-order
// mark and a CR before a line's LF are dropped, as editors and checkouts on Windows may add them.
std::optional<Failure> ParseCatalogue(std::string_view document, std::vector<Entry>& entries) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (document.starts_with(kByteOrderMark)) document.remove_prefix(kByteOrderMark.size());
    std::size_t lineNumber = 0;
    while (!document.empty()) {
        ++lineNumber;
        const auto newline = document.find('\n');
        auto line = document.substr(0, newline);
        document = newline == std::string_view::npos ? std::string_view{} : document.substr(newline + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;

        Entry entry;
        const auto previousId = entries.empty() ? std::nullopt : std::optional{entries.back().id};
        if (auto failure = ParseEntryLine(line, lineNumber, previousId, entry)) return failure;
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) return Failure{0, "the catalogue holds no entries"};
    return std::nullopt;
}

// Runs of consecutive identifiers, in ascending order.
std::vector<Block> GroupIntoBlocks(const std::vector<Entry>& entries) {
    std::vector<Block> blocks;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (blocks.empty() || entries[i].id != blocks.back().highId + 1) {
            blocks.push_back(Block{entries[i].id, entries[i].id, i});
        } else {
            blocks.back().highId = entries[i].id;
        }
    }
    return blocks;
}

void AppendLittleEndian(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::string SerializeMessageTable(const std::vector<Entry>& entries, const std::vector<Block>& blocks) {
    std::string out;
    AppendLittleEndian(out, static_cast<std::uint32_t>(blocks.size()), 4);
    std::size_t offset = 4 + blocks.size() * kBlockHeaderBytes;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        AppendLittleEndian(out, blocks[b].lowId, 4);
        AppendLittleEndian(out, blocks[b].highId, 4);
        AppendLittleEndian(out, static_cast<std::uint32_t>(offset), 4);
        const std::size_t end = b + 1 < blocks.size() ? blocks[b + 1].firstEntry : entries.size();
        for (std::size_t i = blocks[b].firstEntry; i < end; ++i) offset += EntryBytes(entries[i]);
    }
    for (const auto& entry : entries) {
        const std::size_t length = EntryBytes(entry);
        const std::size_t start = out.size();
        AppendLittleEndian(out, static_cast<std::uint32_t>(length), 2);
        AppendLittleEndian(out, kUnicodeEntryFlag, 2);
        for (const char16_t unit : entry.text) AppendLittleEndian(out, unit, 2);
        for (const char16_t unit : kTextEnding) AppendLittleEndian(out, unit, 2);
        out.resize(start + length, '\0');  // the NUL unit and the padding
    }
    return out;
}

int Fail(const std::string& file, const Failure& failure) {
    std::cerr << "catalogue_builder: " << file;
    if (failure.line != 0) std::cerr << ':' << failure.line;
    std::cerr << ": " << failure.what << '\n';
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: catalogue_builder <catalogue.txt> <output.bin>\n";
        return 2;
    }
    const std::string inputPath = argv[1];
    const std::string outputPath = argv[2];

    std::ifstream input(inputPath, std::ios::binary);
    if (!input) return Fail(inputPath, Failure{0, "cannot be read"});
    const std::string document{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    if (input.bad()) return Fail(inputPath, Failure{0, "cannot be read"});

    std::vector<Entry> entries;
    if (auto failure = ParseCatalogue(document, entries)) return Fail(inputPath, *failure);
    const std::string bytes = SerializeMessageTable(entries, GroupIntoBlocks(entries));

    std::ofstream output(outputPath, std::ios::binary | std::ios::trunc);
    output.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    output.close();
    if (!output) {
        std::remove(outputPath.c_str());
        return Fail(outputPath, Failure{0, "cannot be written"});
    }
    return 0;
}
