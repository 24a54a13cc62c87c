// Copies of the Windows DLL for the loader's tests, patched where a test needs an image that the
// build does not make: another machine, cut short, an import renamed, an export that fails.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "image_loader/image_loader.h"
#include "image_loader/pe_layout.h"
#include "tests/support/executed_image.h"
#include "tests/support/temp_folder.h"

namespace image_loader_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ReadBytes(const std::filesystem::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::filesystem::path& file, const Bytes& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(stream);
}

inline std::uint32_t PeOffset(const Bytes& bytes) {
    std::uint32_t offset = 0;
    std::memcpy(&offset, bytes.data() + 0x3C, 4);
    return offset;
}

inline void Put16(Bytes& bytes, std::size_t offset, std::uint16_t value) {
    bytes[offset] = static_cast<std::uint8_t>(value);
    bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Replaces the first NUL-terminated `from` in the file by `to`, of the same length.
inline bool RenameString(Bytes& bytes, const std::string& from, const std::string& to) {
    const std::string needle = from + '\0';
    const auto found = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
    if (found == bytes.end() || from.size() != to.size()) return false;
    std::copy(to.begin(), to.end(), found);
    return true;
}

// The file offset of the export `name`'s first instruction, found by loading the image.
inline std::optional<std::size_t> ExportFileOffset(const std::filesystem::path& file, const char* name) {
    const Bytes bytes = ReadBytes(file);
    image_loader::detail::ImageLayout layout;
    std::string error;
    if (!image_loader::detail::ReadImageLayout(bytes, layout, error)) return std::nullopt;
    test_support::ExecutedImage image(file);
    if (!image.Ready()) return std::nullopt;
    const void* address = image.Image().Export(name);
    if (address == nullptr) return std::nullopt;
    const auto rva = static_cast<std::uint32_t>(static_cast<const unsigned char*>(address) -
                                                reinterpret_cast<const unsigned char*>(image.Image().Handle()));
    for (const auto& section : layout.sections) {
        if (rva >= section.virtualAddress && rva - section.virtualAddress < section.rawSize) {
            return std::size_t{section.rawOffset} + (rva - section.virtualAddress);
        }
    }
    return std::nullopt;
}

// Makes the export at `offset` return `result` at once: mov eax, result; ret.
inline void ReturnAtOnce(Bytes& bytes, std::size_t offset, std::uint32_t result) {
    const std::uint8_t code[] = {0xB8, static_cast<std::uint8_t>(result), static_cast<std::uint8_t>(result >> 8),
                                 static_cast<std::uint8_t>(result >> 16), static_cast<std::uint8_t>(result >> 24),
                                 0xC3};
    std::copy(std::begin(code), std::end(code), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A fresh temporary folder for one loader test.
class TempFolder : public test_support::TempFolder {
public:
    TempFolder() : test_support::TempFolder("vorlen-loader") {}
};

}  // namespace image_loader_test
