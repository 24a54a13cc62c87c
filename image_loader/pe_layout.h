// The layout of a PE32+ x86-64 DLL read from its file, and the one check that decides whether an
// image is sound before any of it runs: headers, section table, every data directory and the tables
// the loader follows (relocations, imports, exports, TLS, the function table and its unwind infos).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/pe_headers.h"

namespace image_loader::detail {

using host::pe::DataDirectory;
using host::pe::Directory;
using host::pe::kCertificateDirectory;
using host::pe::kDelayImportDirectory;
using host::pe::kDirectoryCount;
using host::pe::kExceptionDirectory;
using host::pe::kExportDirectory;
using host::pe::kImportDirectory;
using host::pe::kRelocationDirectory;
using host::pe::kResourceDirectory;
using host::pe::kSectionExecute;
using host::pe::kSectionRead;
using host::pe::kSectionWrite;
using host::pe::kTlsDirectory;

// A section as the loader maps it: virtualSize is the bytes in the mapped image (the stored size, or
// the raw size when none is stored), rawSize the bytes copied from the file (at most virtualSize; the
// rest is zero).
using SectionLayout = host::pe::SectionHeader;

struct ImageLayout {
    std::uint16_t characteristics = 0;
    std::uint32_t entryPointRva = 0;
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    bool relocatable = false;  // has base relocations and is not marked as stripped of them
    DataDirectory directories[kDirectoryCount]{};
    std::vector<SectionLayout> sections;
};

// What the loader follows, taken from the image's bytes by CheckImageTables: every RVA here has been
// checked, so the loader uses them without looking at the image's tables again.
struct ImportSlot {
    std::string dll;
    std::string name;             // empty for an import by ordinal
    std::uint16_t ordinal = 0;
    std::uint32_t slotRva = 0;    // the 8-byte address table slot the bound address goes to
};

struct ExportEntry {
    std::string name;
    std::uint32_t rva = 0;        // inside a section, unless the export is forwarded
    std::string forwarder;        // "DLL.Function" or "DLL.#ordinal" for a forwarded export
};

struct TlsLayout {
    bool present = false;
    std::uint32_t templateRva = 0;
    std::uint32_t templateSize = 0;
    std::uint32_t indexRva = 0;   // 4 bytes the slot number is written to
    std::uint32_t zeroFill = 0;
    std::vector<std::uint32_t> callbackRvas;  // each inside an executable section
};

struct FunctionEntry {
    std::uint32_t begin = 0;   // [begin, end) inside an executable section
    std::uint32_t end = 0;
    std::uint32_t unwindInfo = 0;
};

struct ImageTables {
    std::vector<FunctionEntry> functions;    // the function table, sorted, each unwind info sound
    std::vector<std::uint32_t> relocations;  // RVAs of the 64-bit values moved by the base's change
    std::vector<ImportSlot> imports;
    std::vector<ExportEntry> exports;
    TlsLayout tls;
};

// A name taken from an image as a one-line message may show it: at most 64 bytes, each outside
// printable ASCII as '?'.
[[nodiscard]] std::string ShownName(std::string_view name);

// Reads the headers of `file` (host::pe::ReadPeHeaders) and admits only an x86-64 PE32+ DLL whose
// header fields and section entries are sound. False with a one-line reason in `error` when the file
// is not a PE image, is cut short, is built for another machine, is no 64-bit DLL, or a header field or
// section entry is unsound (named with its value).
[[nodiscard]] bool ReadImageLayout(std::span<const std::uint8_t> file, ImageLayout& layout, std::string& error);

// Copies the headers and each section's raw data of `file` to `image` (layout.sizeOfImage bytes,
// zero on entry), as the image is mapped. `layout` is one ReadImageLayout accepted for `file`.
void LayOutImage(std::span<const std::uint8_t> file, const ImageLayout& layout, unsigned char* image);

// Checks every table of the image laid out in `image` (LayOutImage's bytes, before any relocation)
// and gives what the loader follows in `tables`: the entry point, every data directory, relocations,
// imports, exports, TLS directory and callbacks, the function table with its unwind infos and
// handlers. False with a one-line reason naming the field and its value.
[[nodiscard]] bool CheckImageTables(std::span<const std::uint8_t> image, const ImageLayout& layout,
                                    ImageTables& tables, std::string& error);

}  // namespace image_loader::detail
