// The headers of a PE image file, PE32 or PE32+ for any machine: the one reader of the DOS header's
// pointer, the COFF header, the optional header with its data directories, and the section table.
// It checks only that each lies inside the file; what a reader admits beyond that (the loader: an
// x86-64 DLL with sound fields; the resource reader: any image) is that reader's own rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host::pe {

inline constexpr std::uint16_t kMachineAmd64 = 0x8664;
inline constexpr std::uint16_t kMagicPe32 = 0x10B;
inline constexpr std::uint16_t kMagicPe32Plus = 0x20B;

inline constexpr std::uint16_t kCharacteristicRelocationsStripped = 0x0001;
inline constexpr std::uint16_t kCharacteristicDll = 0x2000;

inline constexpr std::uint32_t kSectionContents = 0x000000E0;  // code, initialized and uninitialized data
inline constexpr std::uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr std::uint32_t kSectionExecute = 0x20000000;
inline constexpr std::uint32_t kSectionRead = 0x40000000;
inline constexpr std::uint32_t kSectionWrite = 0x80000000;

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

// One entry of the section table, as stored.
struct SectionHeader {
    std::string name;  // up to 8 bytes, ending at the first NUL
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t characteristics = 0;
};

struct PeHeaders {
    std::uint16_t machine = 0;
    std::uint16_t characteristics = 0;
    std::uint16_t magic = 0;  // kMagicPe32 or kMagicPe32Plus
    std::uint32_t entryPointRva = 0;
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    // The directories both declared and inside the optional header; the others stay empty.
    DataDirectory directories[kDirectoryCount]{};
    std::uint64_t sectionTableEnd = 0;  // the file offset just past the section table
    std::vector<SectionHeader> sections;
};

// Reads the headers of `file`. False with a one-line reason in `error` when it has no MZ or PE
// signature, an optional header of neither kind, or a header or the section table runs past its end.
[[nodiscard]] bool ReadPeHeaders(std::span<const std::uint8_t> file, PeHeaders& headers, std::string& error);

// " (x86)", " (ARM64)" and so on for a machine a reader may be shown, or "" for one it does not know.
[[nodiscard]] const char* MachineName(std::uint16_t machine);

// "truncated image: `what` ends at byte `needed`, the file has `size`".
[[nodiscard]] std::string Truncated(std::uint64_t needed, std::size_t size, const std::string& what);

}  // namespace host::pe
