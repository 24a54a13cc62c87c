// Finds the fields of a PE32+ file by structure (headers, section table, data directories, the tables
// they point at) and sets them, so that a test can damage one field of a real image. A reading of the
// format of its own, not the product's header reader: the loader's refusals are checked against it.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class PePatch {
public:
    // Offsets of fields inside the optional header, the section header and the COFF header.
    static constexpr std::size_t kEntryPoint = 16, kImageBase = 24, kSectionAlignment = 32, kFileAlignment = 36,
                                 kSizeOfImage = 56, kSizeOfHeaders = 60;
    static constexpr std::size_t kVirtualSize = 8, kVirtualAddress = 12, kRawSize = 16, kRawOffset = 20,
                                 kSectionCharacteristics = 36;
    static constexpr std::size_t kSectionCount = 2, kCoffCharacteristics = 18;

    // Throws when `bytes` is no PE32+ file: the table that uses it is then broken, not the loader.
    explicit PePatch(std::vector<std::uint8_t>& bytes) : bytes(bytes) {
        if (bytes.size() < 0x40 || Get32(0x3C) > bytes.size() - 0x108 || Get32(Get32(0x3C)) != 0x00004550u) {
            throw std::runtime_error("not a PE file");
        }
    }

    // File offsets of the headers' fields.
    [[nodiscard]] std::size_t Coff(std::size_t field) const { return Get32(0x3C) + 4 + field; }
    [[nodiscard]] std::size_t Optional(std::size_t field) const { return Get32(0x3C) + 24 + field; }
    [[nodiscard]] std::size_t DirectoryRva(std::size_t index) const { return Optional(112 + 8 * index); }
    [[nodiscard]] std::size_t DirectorySize(std::size_t index) const { return DirectoryRva(index) + 4; }
    [[nodiscard]] std::size_t Section(std::string_view name, std::size_t field) const {
        const std::size_t table = Optional(0) + Get16(Coff(16));
        for (std::size_t i = 0; i < Get16(Coff(kSectionCount)); ++i) {
            const std::size_t at = table + 40 * i;
            if (std::string_view(reinterpret_cast<const char*>(&bytes[at]), strnlen(reinterpret_cast<const char*>(&bytes[at]), 8)) == name) {
                return at + field;
            }
        }
        throw std::runtime_error("no section " + std::string(name));
    }
    [[nodiscard]] std::uint32_t SectionRva(std::string_view name) const { return Get32(Section(name, kVirtualAddress)); }

    // The file offset of the image's byte at `rva` (inside some section's raw data).
    [[nodiscard]] std::size_t AtRva(std::uint64_t rva) const {
        const std::size_t table = Optional(0) + Get16(Coff(16));
        for (std::size_t i = 0; i < Get16(Coff(kSectionCount)); ++i) {
            const std::size_t at = table + 40 * i;
            const std::uint32_t start = Get32(at + kVirtualAddress);
            if (rva >= start && rva - start < Get32(at + kRawSize)) return Get32(at + kRawOffset) + (rva - start);
        }
        throw std::runtime_error("no raw data at RVA " + std::to_string(rva));
    }
    // The file offset of the start of directory `index`'s table, and of a table entry of fixed size.
    [[nodiscard]] std::size_t Directory(std::size_t index, std::size_t offset = 0) const {
        return AtRva(std::uint64_t{Get32(DirectoryRva(index))} + offset);
    }

    [[nodiscard]] std::uint16_t Get16(std::size_t offset) const { return static_cast<std::uint16_t>(Get(offset, 2)); }
    [[nodiscard]] std::uint32_t Get32(std::size_t offset) const { return static_cast<std::uint32_t>(Get(offset, 4)); }
    [[nodiscard]] std::uint64_t Get64(std::size_t offset) const { return Get(offset, 8); }
    void Set8(std::size_t offset, std::uint8_t value) { Set(offset, value, 1); }
    void Set16(std::size_t offset, std::uint16_t value) { Set(offset, value, 2); }
    void Set32(std::size_t offset, std::uint32_t value) { Set(offset, value, 4); }
    void Set64(std::size_t offset, std::uint64_t value) { Set(offset, value, 8); }

    [[nodiscard]] std::vector<std::uint8_t>& Bytes() { return bytes; }
    [[nodiscard]] const std::vector<std::uint8_t>& Bytes() const { return bytes; }

private:
    [[nodiscard]] std::uint64_t Get(std::size_t offset, std::size_t size) const {
        if (offset > bytes.size() || size > bytes.size() - offset) throw std::runtime_error("read past the file");
        std::uint64_t value = 0;
        std::memcpy(&value, &bytes[offset], size);
        return value;
    }
    void Set(std::size_t offset, std::uint64_t value, std::size_t size) {
        if (offset > bytes.size() || size > bytes.size() - offset) throw std::runtime_error("write past the file");
        std::memcpy(&bytes[offset], &value, size);
    }

    std::vector<std::uint8_t>& bytes;
};

}  // namespace test_support
