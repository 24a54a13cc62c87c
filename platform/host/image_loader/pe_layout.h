// The layout of a PE32+ x86-64 DLL read from its file: headers, sections and data directories, each
// checked against the file and the image size before anything is mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace image_loader::detail {

inline constexpr std::uint16_t kMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;

enum Directory : std::size_t {
    kExportDirectory = 0,
    kImportDirectory = 1,
    kResourceDirectory = 2,
    kExceptionDirectory = 3,
    // The certificate table (a signature): a file offset, not an RVA, and never mapped.
    kCertificateDirectory = 4,
    kRelocationDirectory = 5,
    kTlsDirectory = 9,
    kDelayImportDirectory = 13,
    kDirectoryCount = 16,
};

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
};

struct SectionLayout {
    std::string name;
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;     // bytes in the mapped image; the raw bytes past it are dropped
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;         // bytes copied from the file; the rest up to virtualSize is zero
    std::uint32_t characteristics = 0;
};

inline constexpr std::uint32_t kSectionExecute = 0x20000000;
inline constexpr std::uint32_t kSectionRead = 0x40000000;
inline constexpr std::uint32_t kSectionWrite = 0x80000000;

struct ImageLayout {
    std::uint16_t characteristics = 0;
    std::uint32_t entryPointRva = 0;
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    DataDirectory directories[kDirectoryCount]{};
    std::vector<SectionLayout> sections;
};

// Reads and checks the layout of `file`. False with a one-line reason in `error` when the file is not
// a PE image, is cut short, is built for another machine or is no 64-bit DLL.
[[nodiscard]] bool ReadImageLayout(std::span<const std::uint8_t> file, ImageLayout& layout, std::string& error);

}  // namespace image_loader::detail
