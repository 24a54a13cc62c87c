// Reading the headers of a PE image file: each structure is read only after its bytes are known to lie
// inside the file.
#include "platform/host/pe_headers.h"

#include <algorithm>

#include "platform/host/hex_text.h"
#include "platform/host/little_endian.h"

namespace host::pe {
namespace {

using little_endian::Load;

constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kPeOffsetAt = 0x3C;
constexpr std::uint32_t kPeSignature = 0x00004550u;  // "PE\0\0"
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;

class FileBytes {
public:
    explicit FileBytes(std::span<const std::uint8_t> bytes) : bytes(bytes) {}
    [[nodiscard]] bool Has(std::uint64_t offset, std::uint64_t size) const {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    template <typename T>
    [[nodiscard]] T At(std::uint64_t offset) const { return Load<T>(bytes.data() + offset); }
    [[nodiscard]] std::size_t Size() const { return bytes.size(); }

private:
    std::span<const std::uint8_t> bytes;
};

// Where the fields of each kind of optional header lie.
struct OptionalLayout {
    std::size_t imageBaseSize;
    std::size_t imageBaseAt;
    std::size_t directoryCountAt;
};
constexpr OptionalLayout kPe32Plus{8, 24, 108};
constexpr OptionalLayout kPe32{4, 28, 92};

SectionHeader ReadSection(const FileBytes& file, std::uint64_t at) {
    SectionHeader section;
    for (std::size_t c = 0; c < 8; ++c) {
        const auto unit = file.At<char>(at + c);
        if (unit == '\0') break;
        section.name.push_back(unit);
    }
    section.virtualSize = file.At<std::uint32_t>(at + 8);
    section.virtualAddress = file.At<std::uint32_t>(at + 12);
    section.rawSize = file.At<std::uint32_t>(at + 16);
    section.rawOffset = file.At<std::uint32_t>(at + 20);
    section.characteristics = file.At<std::uint32_t>(at + 36);
    return section;
}

bool ReadOptionalHeader(const FileBytes& file, std::uint64_t optional, std::uint16_t optionalSize,
                        PeHeaders& headers, std::string& error) {
    if (!file.Has(optional, optionalSize) || !file.Has(optional, 2)) {
        error = Truncated(optional + optionalSize, file.Size(), "the optional header");
        return false;
    }
    headers.magic = file.At<std::uint16_t>(optional);
    if (headers.magic != kMagicPe32Plus && headers.magic != kMagicPe32) {
        error = "not a PE32 or PE32+ image: optional header magic " + HexText(headers.magic);
        return false;
    }
    const OptionalLayout& fields = headers.magic == kMagicPe32Plus ? kPe32Plus : kPe32;
    const std::size_t directoriesAt = fields.directoryCountAt + 4;
    if (optionalSize < directoriesAt) {
        error = "malformed image: the optional header of " + std::to_string(optionalSize) +
                " bytes is shorter than its " + std::to_string(directoriesAt) + "-byte fixed part";
        return false;
    }
    headers.entryPointRva = file.At<std::uint32_t>(optional + 16);
    headers.imageBase = fields.imageBaseSize == 8 ? file.At<std::uint64_t>(optional + fields.imageBaseAt)
                                                  : file.At<std::uint32_t>(optional + fields.imageBaseAt);
    headers.sectionAlignment = file.At<std::uint32_t>(optional + 32);
    headers.fileAlignment = file.At<std::uint32_t>(optional + 36);
    headers.sizeOfImage = file.At<std::uint32_t>(optional + 56);
    headers.sizeOfHeaders = file.At<std::uint32_t>(optional + 60);
    const std::uint32_t declared = file.At<std::uint32_t>(optional + fields.directoryCountAt);
    const auto present = static_cast<std::uint32_t>((optionalSize - directoriesAt) / 8);
    const std::uint32_t count = std::min({declared, present, static_cast<std::uint32_t>(kDirectoryCount)});
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t at = optional + directoriesAt + i * 8;
        headers.directories[i] = {file.At<std::uint32_t>(at), file.At<std::uint32_t>(at + 4)};
    }
    return true;
}

}  // namespace

bool ReadPeHeaders(std::span<const std::uint8_t> bytes, PeHeaders& headers, std::string& error) {
    const FileBytes file(bytes);
    headers = {};
    if (!file.Has(0, 2) || bytes[0] != 'M' || bytes[1] != 'Z') {
        error = "not a PE image: no MZ header";
        return false;
    }
    if (!file.Has(0, kDosHeaderSize)) {
        error = Truncated(kDosHeaderSize, file.Size(), "the DOS header");
        return false;
    }
    const std::uint64_t pe = file.At<std::uint32_t>(kPeOffsetAt);
    if (!file.Has(pe, 4 + kCoffHeaderSize)) {
        error = Truncated(pe + 4 + kCoffHeaderSize, file.Size(), "the PE header");
        return false;
    }
    if (file.At<std::uint32_t>(pe) != kPeSignature) {
        error = "not a PE image: no PE signature at " + HexText(pe);
        return false;
    }
    headers.machine = file.At<std::uint16_t>(pe + 4);
    const auto sectionCount = file.At<std::uint16_t>(pe + 6);
    const auto optionalSize = file.At<std::uint16_t>(pe + 20);
    headers.characteristics = file.At<std::uint16_t>(pe + 22);
    const std::uint64_t optional = pe + 4 + kCoffHeaderSize;
    if (!ReadOptionalHeader(file, optional, optionalSize, headers, error)) return false;
    const std::uint64_t sectionTable = optional + optionalSize;
    headers.sectionTableEnd = sectionTable + std::uint64_t{sectionCount} * kSectionHeaderSize;
    if (!file.Has(sectionTable, std::uint64_t{sectionCount} * kSectionHeaderSize)) {
        error = Truncated(headers.sectionTableEnd, file.Size(), "the section table");
        return false;
    }
    headers.sections.reserve(sectionCount);
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        headers.sections.push_back(ReadSection(file, sectionTable + std::uint64_t{i} * kSectionHeaderSize));
    }
    return true;
}

const char* MachineName(std::uint16_t machine) {
    switch (machine) {
        case 0x014C: return " (x86)";
        case 0x01C4: return " (ARM)";
        case 0xAA64: return " (ARM64)";
        case 0x0200: return " (IA-64)";
        default: return "";
    }
}

std::string Truncated(std::uint64_t needed, std::size_t size, const std::string& what) {
    return "truncated image: " + what + " ends at byte " + std::to_string(needed) + ", the file has " +
           std::to_string(size);
}

}  // namespace host::pe
