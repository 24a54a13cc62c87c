// Readers of the resources in image files: the PE resource directory, .res records, and an ELF
// object's .winres section holding .res records. Every offset is checked against the bytes given.
#include "platform/host/resource_image.h"

#include <cstring>
#include <string_view>

#include "platform/host/little_endian.h"
#include "platform/host/pe_headers.h"

namespace host::detail {
namespace {

using platform::DWORD;
using platform::ERROR_BAD_EXE_FORMAT;
using platform::ERROR_SUCCESS;
using platform::WORD;
using Bytes = std::span<const std::uint8_t>;
using little_endian::Read;

// Hostile directories may share subdirectories to multiply the work; real images stay far below these.
constexpr std::size_t kMaxResources = 65536;
// Counted over the whole walk, not for each directory, so a subdirectory reached by two parents is
// charged twice.
constexpr std::size_t kMaxDirectoryEntriesVisited = 1u << 20;

// The first test keeps the subtraction from wrapping when `offset` lies past the end. With 10
// bytes, offset 8 and length 4, only 2 bytes remain, so the result is empty; offset 10 with length
// 0 gives an empty span.
std::optional<Bytes> Slice(Bytes bytes, std::uint64_t offset, std::uint64_t length) {
    if (offset > bytes.size() || bytes.size() - offset < length) return std::nullopt;
    return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// Rounds up to a multiple of 4: 37 becomes 40, and 40 stays 40.
constexpr std::uint64_t AlignUp4(std::uint64_t value) { return (value + 3) & ~std::uint64_t{3}; }

// ---- PE ----------------------------------------------------------------------------------------------
// Any image whose headers are whole is read, whatever its machine or optional header kind: a data-file
// load never runs the image, so a 32-bit or another machine's image gives its resources too.
class PeReader {
public:
    explicit PeReader(Bytes file) : file_(file) {}

    // An image without a resource directory succeeds and leaves `hasResourceSection` false. The
    // flag is set before the walk, and a walk that fails midway leaves the entries it already
    // added, so `image` is meaningful only on ERROR_SUCCESS.
    DWORD Read(ResourceImage& image) {
        std::string error;
        if (!pe::ReadPeHeaders(file_, headers_, error)) return ERROR_BAD_EXE_FORMAT;
        resourceRva_ = headers_.directories[pe::kResourceDirectory].rva;
        if (resourceRva_ == 0) return ERROR_SUCCESS;
        image.hasResourceSection = true;
        return ReadTypes(image) ? ERROR_SUCCESS : ERROR_BAD_EXE_FORMAT;
    }

private:
    // The file bytes at an address of the loaded image; only what a section stores in the file is
    // readable.
    std::optional<Bytes> AtRva(std::uint64_t rva, std::uint64_t length) const {
        // The whole range must lie in one section's stored bytes. For a section at address 0x1000
        // with raw offset 0x400 and raw size 0x200, address 0x1010 maps to file offset 0x410. An
        // address at or past the stored bytes fails even for length 0.
        for (const auto& section : headers_.sections) {
            if (rva < section.virtualAddress) continue;
            const std::uint64_t into = rva - section.virtualAddress;
            if (into >= section.rawSize || section.rawSize - into < length) continue;
            return Slice(file_, std::uint64_t{section.rawOffset} + into, length);
        }
        return std::nullopt;
    }

    template <typename T>
    std::optional<T> ReadInDirectory(std::uint64_t offset) const {
        // Directory offsets count from the start of the resource directory, so its address is
        // added first, in 64 bits to avoid wrapping.
        const auto bytes = AtRva(std::uint64_t{resourceRva_} + offset, sizeof(T));
        return bytes ? little_endian::Read<T>(*bytes, 0) : std::nullopt;
    }

    // `offset` counts from the resource directory's start. It leads to another directory when
    // `isDirectory` is set, and otherwise to the data entry that AddResource reads.
    struct DirectoryEntry {
        ResourceId id;
        bool isDirectory;
        std::uint32_t offset;
    };

    // Reads the entries of the directory at `offset` (from the resource directory's start).
    bool ReadDirectory(std::uint32_t offset, std::vector<DirectoryEntry>& entries) {
        // The 16-byte directory header ends with two counts, named entries at 12 and numbered ones
        // at 14. Both kinds follow in one array of 8-byte entries.
        const auto named = ReadInDirectory<WORD>(std::uint64_t{offset} + 12);
        const auto numbered = ReadInDirectory<WORD>(std::uint64_t{offset} + 14);
        if (!named || !numbered) return false;
        const std::size_t count = std::size_t{*named} + *numbered;
        // Charged before any entry is read, so an oversized count is refused without looping over
        // it.
        visited_ += count;
        if (visited_ > kMaxDirectoryEntriesVisited) return false;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t at = std::uint64_t{offset} + 16 + i * 8;
            const auto nameField = ReadInDirectory<std::uint32_t>(at);
            const auto offsetField = ReadInDirectory<std::uint32_t>(at + 4);
            if (!nameField || !offsetField) return false;
            // The top bit marks a subdirectory and the other 31 bits are the offset: 0x80000030 is
            // the directory at 0x30, while 0x30 is a data entry.
            DirectoryEntry entry{{}, (*offsetField & 0x80000000u) != 0, *offsetField & 0x7FFFFFFFu};
            if ((*nameField & 0x80000000u) != 0) {
                if (!ReadName(*nameField & 0x7FFFFFFFu, entry.id.text)) return false;
            } else {
                entry.id.number = static_cast<WORD>(*nameField & 0xFFFFu);
            }
            entries.push_back(std::move(entry));
        }
        return true;
    }

    // Names are stored as a 16-bit length in UTF-16 units and then the units, with no terminator:
    // length 3 means 6 bytes, starting 2 bytes after `offset`.
    bool ReadName(std::uint32_t offset, std::u16string& name) const {
        const auto length = ReadInDirectory<WORD>(offset);
        if (!length) return false;
        const auto units = AtRva(std::uint64_t{resourceRva_} + offset + 2, std::uint64_t{*length} * 2);
        if (!units) return false;
        name.resize(*length);
        // Copied bytewise because the name may lie at an odd address in the file; `name` was sized
        // to exactly the same number of bytes.
        std::memcpy(name.data(), units->data(), units->size());
        return true;
    }

    // The tree has exactly three levels: type, name, language. The nesting is fixed in the loops
    // instead of recursing, so a directory that points back to itself fails a level check or ends
    // at the third level instead of looping forever.
    bool ReadTypes(ResourceImage& image) {
        std::vector<DirectoryEntry> types;
        if (!ReadDirectory(0, types)) return false;
        for (const auto& type : types) {
            std::vector<DirectoryEntry> names;
            if (!type.isDirectory || !ReadDirectory(type.offset, names)) return false;
            for (const auto& name : names) {
                std::vector<DirectoryEntry> languages;
                if (!name.isDirectory || !ReadDirectory(name.offset, languages)) return false;
                for (const auto& language : languages) {
                    // The third level must hold data entries, each identified by a numeric
                    // language.
                    if (language.isDirectory || !language.id.number) return false;
                    if (!AddResource(image, type.id, name.id, *language.id.number, language.offset)) return false;
                }
            }
        }
        return true;
    }

    // The data entry itself is found by directory offset, but the address it holds is relative to
    // the image, hence AtRva and not ReadInDirectory for the contents.
    bool AddResource(ResourceImage& image, const ResourceId& type, const ResourceId& name, WORD language,
                     std::uint32_t dataEntry) {
        const auto dataRva = ReadInDirectory<std::uint32_t>(dataEntry);
        const auto size = ReadInDirectory<std::uint32_t>(std::uint64_t{dataEntry} + 4);
        if (!dataRva || !size || image.resources.size() >= kMaxResources) return false;
        const auto data = AtRva(*dataRva, *size);
        if (!data) return false;
        // The data is a view into the file's bytes, not a copy; those bytes must outlive `image`.
        image.resources.push_back({type, name, language, *data});
        return true;
    }

    Bytes file_;
    pe::PeHeaders headers_;
    std::uint32_t resourceRva_ = 0;
    std::size_t visited_ = 0;
};

// ---- .res records ----------------------------------------------------------------------------------
// Reads a type or name field (0xFFFF then an id, or a NUL-terminated string) inside `header`.
bool ReadResId(Bytes header, std::uint64_t& at, ResourceId& id) {
    const auto first = Read<WORD>(header, at);
    if (!first) return false;
    if (*first == 0xFFFF) {
        const auto number = Read<WORD>(header, at + 2);
        if (!number) return false;
        id.number = *number;
        // Skips the 0xFFFF marker and the id, 2 bytes each.
        at += 4;
        return true;
    }
    for (;; at += 2) {
        const auto unit = Read<char16_t>(header, at);
        // Reads stop at the end of the header, so a string without its terminator fails instead of
        // running into the record's data.
        if (!unit) return false;
        if (*unit == u'\0') break;
        id.text += *unit;
    }
    at += 2;
    return true;
}

// Reads one record at `at` and moves `at` to the next; on failure `at` is unchanged. `headerSize`
// counts the two leading size fields as well, so the data starts at `at + headerSize`.
bool ReadResRecord(Bytes records, std::uint64_t& at, ResourceImage& image) {
    const auto dataSize = Read<std::uint32_t>(records, at);
    const auto headerSize = Read<std::uint32_t>(records, at + 4);
    if (!dataSize || !headerSize) return false;
    const auto header = Slice(records, at, *headerSize);
    const auto data = Slice(records, at + *headerSize, *dataSize);
    if (!header || !data) return false;
    ResourceEntry entry;
    // The type field comes right after the two 4-byte sizes, and the name follows it directly
    // without padding.
    std::uint64_t field = 8;
    if (!ReadResId(*header, field, entry.type) || !ReadResId(*header, field, entry.name)) return false;
    // DataVersion, MemoryFlags, LanguageId, Version, Characteristics follow the names, 4-aligned.
    const auto language = Read<WORD>(*header, AlignUp4(field) + 6);
    // The fixed fields take 4 + 2 + 2 + 4 + 4 = 16 bytes, with the language at 6. When type and
    // name are both numbers, `field` ends at 16, the language is at 22 and the header needs 32
    // bytes. This minimum also guarantees that `at` moves forward.
    if (!language || AlignUp4(field) + 16 > *headerSize) return false;
    entry.language = *language;
    entry.data = *data;
    // Records start on 4-byte boundaries: a 32-byte header with 5 data bytes puts the next one at
    // 40. After an unpadded last record this may pass the end, which the loop in ReadResRecords
    // accepts.
    at = AlignUp4(at + *headerSize + *dataSize);
    // The leading empty record (type 0) only marks the file's format.
    if (entry.type.number == WORD{0}) return true;
    if (image.resources.size() >= kMaxResources) return false;
    image.resources.push_back(std::move(entry));
    return true;
}

bool IsAllZero(Bytes bytes) {
    for (const auto byte : bytes) {
        if (byte != 0) return false;
    }
    return true;
}

// ---- ELF -------------------------------------------------------------------------------------------
constexpr std::string_view kResourceSectionName = ".winres";

// The fields used from a 64-bit section header. `name` is an offset into the section that holds
// the names, and `offset` and `size` are unchecked until they go through Slice.
struct ElfSection {
    std::uint32_t name;
    std::uint32_t type;
    std::uint64_t offset;
    std::uint64_t size;
};

std::optional<ElfSection> ReadElfSection(Bytes file, std::uint64_t at) {
    const auto name = Read<std::uint32_t>(file, at);
    const auto type = Read<std::uint32_t>(file, at + 4);
    const auto offset = Read<std::uint64_t>(file, at + 0x18);
    const auto size = Read<std::uint64_t>(file, at + 0x20);
    if (!name || !type || !offset || !size) return std::nullopt;
    return ElfSection{*name, *type, *offset, *size};
}

// Gives a view into `names`, and nothing when the offset is outside it or no NUL follows before
// its end.
std::optional<std::string_view> SectionName(Bytes names, std::uint32_t offset) {
    if (offset >= names.size()) return std::nullopt;
    const auto* start = reinterpret_cast<const char*>(names.data()) + offset;
    const auto* end = static_cast<const char*>(std::memchr(start, '\0', names.size() - offset));
    if (end == nullptr) return std::nullopt;
    return std::string_view(start, static_cast<std::size_t>(end - start));
}

// Looks for the first section named `.winres` and reads its contents as .res records; later
// sections of that name are not looked at.
DWORD ReadElfResources(Bytes file, ResourceImage& image) {
    constexpr std::uint8_t kClass64 = 2;
    constexpr std::uint8_t kLittleEndian = 1;
    constexpr std::uint32_t kNoBits = 8;
    constexpr WORD kExtendedIndex = 0xFFFF;
    // The last header field read below ends at 0x3E + 2 = 64, so this size check is what allows
    // those reads to be dereferenced untested.
    if (file.size() < 64 || file[4] != kClass64 || file[5] != kLittleEndian) return ERROR_BAD_EXE_FORMAT;
    const std::uint64_t tableAt = *Read<std::uint64_t>(file, 0x28);
    const WORD entrySize = *Read<WORD>(file, 0x3A);
    std::uint64_t count = *Read<WORD>(file, 0x3C);
    std::uint64_t namesIndex = *Read<WORD>(file, 0x3E);
    if (tableAt == 0) return ERROR_SUCCESS;  // no section table: nothing to find
    if (entrySize < 0x40) return ERROR_BAD_EXE_FORMAT;
    // Counts too large for the header live in the first section entry.
    if (count == 0 || namesIndex == kExtendedIndex) {
        const auto first = Read<std::uint64_t>(file, tableAt + 0x20);
        const auto link = Read<std::uint32_t>(file, tableAt + 0x28);
        if (!first || !link) return ERROR_BAD_EXE_FORMAT;
        // A zero count is replaced by the first entry's size field, and an index of 0xFFFF by its
        // link field.
        if (count == 0) count = *first;
        if (namesIndex == kExtendedIndex) namesIndex = *link;
    }
    // Dividing the space left avoids a product that could overflow: 1000 bytes with a table at 744
    // and 64-byte entries leave room for 4. The minimum makes that space 0 when the table starts
    // past the end. A count still 0 is refused too, since no index is below it.
    if (count > (file.size() - std::min<std::uint64_t>(tableAt, file.size())) / entrySize || namesIndex >= count) {
        return ERROR_BAD_EXE_FORMAT;
    }
    const auto namesSection = ReadElfSection(file, tableAt + namesIndex * entrySize);
    const auto names = namesSection ? Slice(file, namesSection->offset, namesSection->size) : std::nullopt;
    if (!names) return ERROR_BAD_EXE_FORMAT;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto section = ReadElfSection(file, tableAt + i * entrySize);
        if (!section) return ERROR_BAD_EXE_FORMAT;
        // A name that cannot be read compares unequal, so that section is skipped and does not
        // fail the image.
        if (SectionName(*names, section->name) != kResourceSectionName) continue;
        image.hasResourceSection = true;
        // A section of this type stores no bytes in the file, so it counts as present but empty.
        if (section->type == kNoBits) return ERROR_SUCCESS;
        const auto records = Slice(file, section->offset, section->size);
        return records ? ReadResRecords(*records, image) : ERROR_BAD_EXE_FORMAT;
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadResRecords(Bytes records, ResourceImage& image) {
    for (std::uint64_t at = 0; at < records.size();) {
        // The linker may pad the section after the last record.
        if (IsAllZero(records.subspan(static_cast<std::size_t>(at)))) break;
        if (!ReadResRecord(records, at, image)) return ERROR_BAD_EXE_FORMAT;
    }
    return ERROR_SUCCESS;
}

DWORD ReadResourceImage(Bytes file, ResourceImage& image) {
    if (file.size() >= 2 && file[0] == 'M' && file[1] == 'Z') return PeReader(file).Read(image);
    // The literal is split because `E` is a hex digit and would otherwise be taken into the `\x7F`
    // escape.
    if (file.size() >= 4 && std::memcmp(file.data(), "\x7F" "ELF", 4) == 0) return ReadElfResources(file, image);
    return ERROR_BAD_EXE_FORMAT;
}

}  // namespace host::detail
