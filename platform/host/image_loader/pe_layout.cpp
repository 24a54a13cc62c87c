// Reading and checking the headers and section table of a PE32+ x86-64 DLL.
#include "platform/host/image_loader/pe_layout.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace image_loader::detail {
namespace {

constexpr std::uint16_t kCharacteristicDll = 0x2000;
constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDirectoriesOffset = 112;  // in the PE32+ optional header
// Larger images are refused rather than mapped: this DLL is well under a megabyte.
constexpr std::uint32_t kMaxImageSize = 256u << 20;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes(bytes) {}
    [[nodiscard]] bool Has(std::size_t offset, std::size_t size) const {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    [[nodiscard]] std::uint8_t U8(std::size_t offset) const { return bytes[offset]; }
    [[nodiscard]] std::uint16_t U16(std::size_t offset) const {
        return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
    }
    [[nodiscard]] std::uint32_t U32(std::size_t offset) const {
        return std::uint32_t{U16(offset)} | std::uint32_t{U16(offset + 2)} << 16;
    }
    [[nodiscard]] std::uint64_t U64(std::size_t offset) const {
        return std::uint64_t{U32(offset)} | std::uint64_t{U32(offset + 4)} << 32;
    }
    [[nodiscard]] std::size_t Size() const { return bytes.size(); }

private:
    std::span<const std::uint8_t> bytes;
};

std::string Hex(std::uint64_t value) {
    // Room for "0x", 16 digits and the NUL, which is 19 characters for the largest value.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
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

std::string Truncated(std::size_t needed, std::size_t size, const std::string& what) {
    return "truncated image: " + what + " ends at byte " + std::to_string(needed) + ", the file has " +
           std::to_string(size);
}

bool ReadSections(const Reader& file, std::size_t tableOffset, std::uint16_t count, ImageLayout& layout,
                  std::string& error) {
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = tableOffset + i * kSectionHeaderSize;
        SectionLayout section;
        for (std::size_t c = 0; c < 8; ++c) {
            const auto unit = static_cast<char>(file.U8(at + c));
            if (unit == '\0') break;
            section.name.push_back(unit);
        }
        section.virtualSize = file.U32(at + 8);
        section.virtualAddress = file.U32(at + 12);
        section.rawSize = file.U32(at + 16);
        section.rawOffset = file.U32(at + 20);
        section.characteristics = file.U32(at + 36);
        if (section.virtualSize == 0) section.virtualSize = section.rawSize;
        section.rawSize = std::min(section.rawSize, section.virtualSize);
        if (section.rawSize != 0 && !file.Has(section.rawOffset, section.rawSize)) {
            error = Truncated(std::size_t{section.rawOffset} + section.rawSize, file.Size(),
                              "section " + section.name);
            return false;
        }
        if (std::uint64_t{section.virtualAddress} + section.virtualSize > layout.sizeOfImage ||
            section.virtualAddress < layout.sizeOfHeaders) {
            error = "malformed image: section " + section.name + " lies outside the image";
            return false;
        }
        layout.sections.push_back(section);
    }
    return true;
}

bool CheckDirectories(const Reader& file, const ImageLayout& layout, std::string& error) {
    for (std::size_t i = 0; i < kDirectoryCount; ++i) {
        const DataDirectory& directory = layout.directories[i];
        if (directory.size == 0) continue;
        if (i == kCertificateDirectory) {
            // A signature appended to the file: its entry holds a file offset, so it is checked
            // against the file, whatever the image's size.
            if (!file.Has(directory.rva, directory.size)) {
                error = "malformed image: the certificate table (file offset " + Hex(directory.rva) + ", " +
                        std::to_string(directory.size) + " bytes) lies outside the file";
                return false;
            }
            continue;
        }
        if (std::uint64_t{directory.rva} + directory.size > layout.sizeOfImage) {
            error = "malformed image: data directory " + std::to_string(i) + " lies outside the image";
            return false;
        }
    }
    return true;
}

}  // namespace

bool ReadImageLayout(std::span<const std::uint8_t> bytes, ImageLayout& layout, std::string& error) {
    const Reader file(bytes);
    if (!file.Has(0, 2) || bytes[0] != 'M' || bytes[1] != 'Z') {
        error = "not a PE image: no MZ header";
        return false;
    }
    if (!file.Has(0, kDosHeaderSize)) {
        error = Truncated(kDosHeaderSize, file.Size(), "the DOS header");
        return false;
    }
    const std::size_t pe = file.U32(0x3C);
    if (!file.Has(pe, 4 + kCoffHeaderSize)) {
        error = Truncated(pe + 4 + kCoffHeaderSize, file.Size(), "the PE header");
        return false;
    }
    if (file.U32(pe) != 0x00004550u) {
        error = "not a PE image: no PE signature at " + Hex(pe);
        return false;
    }
    const std::uint16_t machine = file.U16(pe + 4);
    if (machine != kMachineAmd64) {
        error = "image for another machine: " + Hex(machine) + MachineName(machine) + ", not x86-64 (0x8664)";
        return false;
    }
    const std::uint16_t sectionCount = file.U16(pe + 6);
    const std::uint16_t optionalSize = file.U16(pe + 20);
    layout.characteristics = file.U16(pe + 22);
    const std::size_t optional = pe + 4 + kCoffHeaderSize;
    if (!file.Has(optional, optionalSize) || !file.Has(optional, 2)) {
        error = Truncated(optional + optionalSize, file.Size(), "the optional header");
        return false;
    }
    if (file.U16(optional) != kOptionalMagicPe32Plus || optionalSize < kDirectoriesOffset) {
        error = "not a PE32+ image: optional header magic " + Hex(file.U16(optional));
        return false;
    }
    if ((layout.characteristics & kCharacteristicDll) == 0) {
        error = "not a DLL: the image is a program";
        return false;
    }
    layout.entryPointRva = file.U32(optional + 16);
    layout.imageBase = file.U64(optional + 24);
    layout.sectionAlignment = file.U32(optional + 32);
    layout.sizeOfImage = file.U32(optional + 56);
    layout.sizeOfHeaders = file.U32(optional + 60);
    if (layout.sizeOfImage == 0 || layout.sizeOfImage > kMaxImageSize || layout.sizeOfHeaders > layout.sizeOfImage) {
        error = "malformed image: image size " + std::to_string(layout.sizeOfImage);
        return false;
    }
    const std::uint32_t directoryCount =
        std::min<std::uint32_t>(file.U32(optional + 108),
                                static_cast<std::uint32_t>((optionalSize - kDirectoriesOffset) / 8));
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(directoryCount, kDirectoryCount); ++i) {
        layout.directories[i] = {file.U32(optional + kDirectoriesOffset + i * 8),
                                 file.U32(optional + kDirectoriesOffset + i * 8 + 4)};
    }
    const std::size_t sectionTable = optional + optionalSize;
    if (!file.Has(sectionTable, sectionCount * kSectionHeaderSize)) {
        error = Truncated(sectionTable + sectionCount * kSectionHeaderSize, file.Size(), "the section table");
        return false;
    }
    return ReadSections(file, sectionTable, sectionCount, layout, error) && CheckDirectories(file, layout, error);
}

}  // namespace image_loader::detail
