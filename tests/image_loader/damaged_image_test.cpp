// Copies of the Windows DLL with one field damaged each, refused at load with the line that names the
// field and its value, before any of the image's code runs; and the protection each section is mapped
// with, the loader's own tables read whatever the image asks for.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/host/host_control.h"
#include "tests/image_loader/image_files.h"
#include "tests/support/pe_patch.h"

namespace image_loader_test {
namespace {

using test_support::PePatch;
using test_support::Win64Dll;

// Upper-case digits without padding, because the results are spliced into expected messages that
// must match the loader's text exactly: 0 gives "0x0". The longest result, 0x and 16 digits, fits
// the buffer with its NUL.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// Loads `bytes` as the loader loads a file; empty when it loads, else the refusal's code and text.
struct Refusal {
    // A code of 0 with an empty message stands for a load that succeeded, so a damaged copy that
    // loads after all fails both comparisons in the row loop.
    platform::DWORD code = 0;
    std::string message;
};
// Works on bytes in memory, so a damaged copy never has to be written to disk; the path given here
// need not name an existing file.
Refusal LoadRefusal(const Bytes& bytes) {
    image_loader::LoadError error;
    auto image = image_loader::LoadedImage::LoadBytes(bytes, "/nowhere/VorlenEventLogMessages.dll", {}, error);
    if (image != nullptr) return {};
    return {error.code, error.message};
}

// Default code of a row. The two rows whose image is well formed but asks for a function nobody
// serves expect ERROR_PROC_NOT_FOUND instead.
constexpr platform::DWORD kBad = platform::ERROR_BAD_EXE_FORMAT;
constexpr std::uint32_t kSectionRead = 0x40000000;

// The file offset of the unwind info of the function table's entry `index`.
std::size_t UnwindInfo(const PePatch& pe, std::size_t index) {
    // A function table entry is 12 bytes: begin RVA, end RVA, unwind info RVA. Entry 2 therefore
    // keeps its unwind RVA at 12 * 2 + 8 = 32 bytes into directory 3; that RVA is read and then
    // turned into a file offset.
    return pe.AtRva(pe.Get32(pe.Directory(3, 12 * index + 8)));
}

// The file offset and RVA of the first unwind info with an exception or termination handler, and
// the offset of its handler RVA.
struct HandlerInfo {
    // The RVA is what the refusal text cites, while the handler member is a file offset, ready to
    // be passed to Set32.
    std::uint32_t rva = 0;
    std::size_t handler = 0;
};
HandlerInfo FirstHandler(const PePatch& pe) {
    // DirectorySize gives the place of the size field, not the size, hence the Get32 around it.
    const std::uint32_t count = pe.Get32(pe.DirectorySize(3)) / 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t rva = pe.Get32(pe.Directory(3, 12 * i + 8));
        const std::size_t at = pe.AtRva(rva);
        // The first byte packs the version in its low three bits and the flags above them: 0x09 is
        // version 1 with flag 1. Flags 1 and 2 mark an exception and a termination handler; a
        // chained info has flag 4 and is passed over.
        const std::uint8_t flags = pe.Bytes()[at] >> 3;
        if ((flags & 3) == 0) continue;
        const unsigned codes = pe.Bytes()[at + 2];
        // The handler RVA follows the 4-byte header and the 2-byte unwind codes, whose number is
        // padded to even. Three codes and four codes both put it at 4 + 2 * 4 = 12; no codes put
        // it at 4.
        return {rva, at + 4 + 2 * ((codes + 1) & ~1u)};
    }
    // Throwing makes the row fail; an empty result would let the caller patch offset 0, the start
    // of the file.
    throw std::runtime_error("no unwind info with a handler");
}

struct DamageRow {
    // Shown by SCOPED_TRACE, so a failed comparison names its row.
    const char* what;
    // Damages the copy; gives the refusal's whole text.
    std::function<std::string(PePatch&)> damage;
    platform::DWORD code = kBad;
};

TEST(DamagedImages, EachOneDamagedFieldIsRefusedNamingItBeforeAnyCodeRuns) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    const Bytes original = ReadBytes(*dll);
    const auto size = [](PePatch& pe) { return Hex(pe.Get32(pe.Optional(PePatch::kSizeOfImage))); };
    const auto base = [](PePatch& pe) { return pe.Get64(pe.Optional(PePatch::kImageBase)); };
    // The first TLS callback's slot, found through the TLS directory's address of the list.
    const auto firstCallback = [base](PePatch& pe) { return pe.AtRva(pe.Get64(pe.Directory(9, 24)) - base(pe)); };
    const std::string m = "malformed image: ";
    const DamageRow rows[] = {
        // Headers.
        {"entry point past the image", [&](PePatch& pe) {
             pe.Set32(pe.Optional(PePatch::kEntryPoint), 0x100000);
             return m + "the entry point 0x100000 lies outside the image (size " + size(pe) + ")";
         }},
        {"entry point in data", [&](PePatch& pe) {
             pe.Set32(pe.Optional(PePatch::kEntryPoint), pe.SectionRva(".data") + 0x10);
             return m + "the entry point " + Hex(pe.SectionRva(".data") + 0x10) +
                    " lies in section .data, which is not executable";
         }},
        {"section alignment not a power of two", [&](PePatch& pe) {
             pe.Set32(pe.Optional(PePatch::kSectionAlignment), 0x1001);
             return m + "the section alignment 0x1001 is not a power of two";
         }},
        {"file alignment over the section alignment", [&](PePatch& pe) {
             pe.Set32(pe.Optional(PePatch::kFileAlignment), 0x2000);
             return m + "the file alignment 0x2000 is not a power of two up to the section alignment 0x1000";
         }},
        {"image size of 512 MiB", [&](PePatch& pe) {
             pe.Set32(pe.Optional(PePatch::kSizeOfImage), 0x20000000);
             return m + "the image size 0x20000000 is 0 or over 0x10000000";
         }},
        {"headers' size short of the section table", [&](PePatch& pe) {
             pe.Set32(pe.Optional(PePatch::kSizeOfHeaders), 0x100);
             const std::size_t tableEnd = pe.Optional(0) + pe.Get16(pe.Coff(16)) + 40 * pe.Get16(pe.Coff(2));
             return m + "the headers' size 0x100 does not cover the section table (ending at " + Hex(tableEnd) +
                    ") inside the image (size " + size(pe) + ")";
         }},
        {"97 sections", [&](PePatch& pe) {
             pe.Set16(pe.Coff(PePatch::kSectionCount), 97);
             return m + "the section count 97 is over 96";
         }},
        {"no relocations, base not page-aligned", [&](PePatch& pe) {
             pe.Set16(pe.Coff(PePatch::kCoffCharacteristics), pe.Get16(pe.Coff(PePatch::kCoffCharacteristics)) | 1);
             pe.Set64(pe.Optional(PePatch::kImageBase), base(pe) + 0x800);
             return m + "the image has no relocations and its base " + Hex(base(pe)) + " is not page-aligned";
         }},
        {"no relocations, base in the kernel's half", [&](PePatch& pe) {
             pe.Set16(pe.Coff(PePatch::kCoffCharacteristics), pe.Get16(pe.Coff(PePatch::kCoffCharacteristics)) | 1);
             pe.Set64(pe.Optional(PePatch::kImageBase), 0xFFFF800000000000ull);
             return m + "the image has no relocations and its base 0xFFFF800000000000 lies outside the address space";
         }},
        // Section table.
        {"two sections overlapping", [&](PePatch& pe) {
             const std::uint32_t text = pe.SectionRva(".text");
             pe.Set32(pe.Section(".data", PePatch::kVirtualAddress), text + 0x1000);
             return m + "section .data at " + Hex(text + 0x1000) + " overlaps or precedes section .text, which ends at " +
                    Hex(text + pe.Get32(pe.Section(".text", PePatch::kVirtualSize)));
         }},
        {"a section over the headers", [&](PePatch& pe) {
             pe.Set32(pe.Section(".text", PePatch::kVirtualAddress), 0);
             return m + "section .text at 0x0 overlaps the headers (size " +
                    Hex(pe.Get32(pe.Optional(PePatch::kSizeOfHeaders))) + ")";
         }},
        {"a section not aligned", [&](PePatch& pe) {
             const std::uint32_t text = pe.SectionRva(".text") + 0x10;
             pe.Set32(pe.Section(".text", PePatch::kVirtualAddress), text);
             return m + "section .text at " + Hex(text) + " is not aligned to the section alignment 0x1000";
         }},
        {"a section past the image", [&](PePatch& pe) {
             pe.Set32(pe.Section(".reloc", PePatch::kVirtualSize), 0x100000);
             return m + "section .reloc at " + Hex(pe.SectionRva(".reloc")) + " of 0x100000 bytes lies outside the image (size " +
                    size(pe) + ")";
         }},
        {"a section size that wraps", [&](PePatch& pe) {
             pe.Set32(pe.Section(".reloc", PePatch::kVirtualSize), 0xFFFFF000);
             return m + "section .reloc at " + Hex(pe.SectionRva(".reloc")) + " of 0xFFFFF000 bytes lies outside the image (size " +
                    size(pe) + ")";
         }},
        {".bss given raw data", [&](PePatch& pe) {
             pe.Set32(pe.Section(".bss", PePatch::kRawSize), 0x200);
             pe.Set32(pe.Section(".bss", PePatch::kRawOffset), pe.Get32(pe.Section(".text", PePatch::kRawOffset)));
             return m + "section .bss holds only uninitialized data but has 0x200 bytes of raw data";
         }},
        {"raw data past the end of the file", [&](PePatch& pe) {
             const std::size_t file = pe.Bytes().size();
             const std::uint32_t raw = pe.Get32(pe.Section(".rsrc", PePatch::kRawSize));
             pe.Set32(pe.Section(".rsrc", PePatch::kRawOffset), static_cast<std::uint32_t>(file - 0x100));
             return "truncated image: section .rsrc ends at byte " + std::to_string(file - 0x100 + raw) +
                    ", the file has " + std::to_string(file);
         }},
        {"raw data offset that wraps", [&](PePatch& pe) {
             const std::uint32_t raw = pe.Get32(pe.Section(".rsrc", PePatch::kRawSize));
             pe.Set32(pe.Section(".rsrc", PePatch::kRawOffset), 0xFFFFFF00);
             return "truncated image: section .rsrc ends at byte " + std::to_string(0xFFFFFF00ull + raw) +
                    ", the file has " + std::to_string(pe.Bytes().size());
         }},
        {"raw data off the file alignment", [&](PePatch& pe) {
             const std::uint32_t raw = pe.Get32(pe.Section(".text", PePatch::kRawOffset)) + 0x10;
             pe.Set32(pe.Section(".text", PePatch::kRawOffset), raw);
             return m + "section .text's raw data at " + Hex(raw) + " is not aligned to the file alignment " +
                    Hex(pe.Get32(pe.Optional(PePatch::kFileAlignment)));
         }},
        // Data directories.
        {"import directory that wraps", [&](PePatch& pe) {
             pe.Set32(pe.DirectoryRva(1), 0xFFFFFFF0);
             pe.Set32(pe.DirectorySize(1), 0x20);
             return m + "the import directory at 0xFFFFFFF0 of 0x20 bytes lies outside the image (size " + size(pe) + ")";
         }},
        {"exception directory across two sections", [&](PePatch& pe) {
             const std::uint32_t grown = pe.Get32(pe.DirectorySize(3)) + 0x1008;
             pe.Set32(pe.DirectorySize(3), grown);
             return m + "the exception directory at " + Hex(pe.Get32(pe.DirectoryRva(3))) + " of " + Hex(grown) +
                    " bytes does not lie within one section";
         }},
        {"export directory shorter than its header", [&](PePatch& pe) {
             pe.Set32(pe.DirectorySize(0), 0x10);
             return m + "the export directory of 0x10 bytes is shorter than its 40-byte header";
         }},
        // Relocations.
        {"relocation of type 3", [&](PePatch& pe) {
             const std::size_t entry = pe.Directory(5, 8);
             pe.Set16(entry, static_cast<std::uint16_t>(0x3000 | (pe.Get16(entry) & 0x0FFF)));
             return m + "unsupported relocation type 3 at " + Hex(pe.Get32(pe.DirectoryRva(5)) + 8);
         }},
        {"relocation block of size 0", [&](PePatch& pe) {
             pe.Set32(pe.Directory(5, 4), 0);
             return m + "the relocation block at " + Hex(pe.Get32(pe.DirectoryRva(5))) + " has the size 0x0 (" +
                    Hex(pe.Get32(pe.DirectorySize(5))) + " bytes of the directory left)";
         }},
        {"relocation of a value past the image", [&](PePatch& pe) {
             pe.Set32(pe.Directory(5), 0xFFFFF000);
             const std::uint64_t target = 0xFFFFF000ull + (pe.Get16(pe.Directory(5, 8)) & 0x0FFF);
             return m + "the relocation at " + Hex(pe.Get32(pe.DirectoryRva(5)) + 8) + " moves " + Hex(target) +
                    ", outside the image (size " + size(pe) + ")";
         }},
        // Imports.
        {"imported DLL's name outside the image", [&](PePatch& pe) {
             pe.Set32(pe.Directory(1, 12), 0x7FFFFFFF);
             return m + "the name of an imported DLL at 0x7FFFFFFF lies outside the image";
         }},
        {"imported function's name outside the image", [&](PePatch& pe) {
             const std::string dll(reinterpret_cast<const char*>(&pe.Bytes()[pe.AtRva(pe.Get32(pe.Directory(1, 12)))]));
             pe.Set64(pe.AtRva(pe.Get32(pe.Directory(1))), 0x7FFFFFF0);
             return m + "an imported name of " + dll + " at 0x7FFFFFF2 lies outside the image";
         }},
        {"import lookup entry of no known form", [&](PePatch& pe) {
             const std::string dll(reinterpret_cast<const char*>(&pe.Bytes()[pe.AtRva(pe.Get32(pe.Directory(1, 12)))]));
             const std::uint32_t lookup = pe.Get32(pe.Directory(1));
             const std::uint64_t entry = pe.Get64(pe.AtRva(lookup)) | (1ull << 40);
             pe.Set64(pe.AtRva(lookup), entry);
             return m + "the import of " + dll + " at " + Hex(lookup) + " has the unknown form " + Hex(entry);
         }},
        // Found by the loader's fuzz target: names from the image went into the line as they were.
        {"imported name with a line feed and a byte past ASCII", [&](PePatch& pe) {
             EXPECT_TRUE(RenameString(pe.Bytes(), "CharNextW", "Char\nNe\xC3W"));
             return std::string("unserved import USER32.dll!Char?Ne?W");
         }, platform::ERROR_PROC_NOT_FOUND},
        // Exports.
        {"export address table outside the image", [&](PePatch& pe) {
             pe.Set32(pe.Directory(0, 28), 0xFFFFFFF0);
             return m + "the export address table at 0xFFFFFFF0 of " + std::to_string(pe.Get32(pe.Directory(0, 20))) +
                    " entries lies outside the image";
         }},
        {"export index past the functions", [&](PePatch& pe) {
             pe.Set16(pe.AtRva(pe.Get32(pe.Directory(0, 36))), 7);
             return m + "the export DllRegisterServer has the index 7, past the " +
                    std::to_string(pe.Get32(pe.Directory(0, 20))) + " functions";
         }},
        {"export address in no section", [&](PePatch& pe) {
             const std::uint16_t index = pe.Get16(pe.AtRva(pe.Get32(pe.Directory(0, 36))));
             pe.Set32(pe.AtRva(pe.Get32(pe.Directory(0, 28)) + 4u * index), 0x100000);
             return m + "the export DllRegisterServer at 0x100000 lies in no section of the image";
         }},
        {"forwarder that is no DLL.Function text", [&](PePatch& pe) {
             const std::uint16_t index = pe.Get16(pe.AtRva(pe.Get32(pe.Directory(0, 36))));
             const std::uint32_t name = pe.Get32(pe.Directory(0, 32));  // "DllRegisterServer", no dot
             const std::uint32_t at = pe.Get32(pe.AtRva(name));
             pe.Set32(pe.AtRva(pe.Get32(pe.Directory(0, 28)) + 4u * index), at);
             return m + "the forwarder of the export DllRegisterServer at " + Hex(at) +
                    " is no DLL.Function text inside the export directory";
         }},
        {"export forwarded to a function nobody serves", [&](PePatch& pe) {
             const std::uint16_t index = pe.Get16(pe.AtRva(pe.Get32(pe.Directory(0, 36))));
             // The image's own name, "VorlenEventLogMessages.dll", reads as DLL "VorlenEventLogMessages", function "dll".
             pe.Set32(pe.AtRva(pe.Get32(pe.Directory(0, 28)) + 4u * index), pe.Get32(pe.Directory(0, 12)));
             return std::string("unserved forwarded export DllRegisterServer (forwarded to VorlenEventLogMessages.dll)");
         }, platform::ERROR_PROC_NOT_FOUND},
        // TLS.
        {"TLS callback past the image", [&](PePatch& pe) {
             pe.Set64(firstCallback(pe), base(pe) + 0x100000);
             return m + "TLS callback 0 (" + Hex(base(pe) + 0x100000) + ") at RVA 0x100000 lies outside the image (size " +
                    size(pe) + ")";
         }},
        {"TLS callback in data", [&](PePatch& pe) {
             const std::uint64_t data = base(pe) + pe.SectionRva(".data");
             pe.Set64(firstCallback(pe), data);
             return m + "TLS callback 0 (" + Hex(data) + ") at RVA " + Hex(pe.SectionRva(".data")) +
                    " lies in section .data, which is not executable";
         }},
        {"TLS callback into host memory below the image", [&](PePatch& pe) {
             pe.Set64(firstCallback(pe), 0x401000);
             return m + "TLS callback 0 (0x401000) lies below the image base " + Hex(base(pe));
         }},
        {"TLS template that ends before it starts", [&](PePatch& pe) {
             const std::uint64_t start = pe.Get64(pe.Directory(9));
             pe.Set64(pe.Directory(9, 8), start - 8);
             return m + "the TLS template " + Hex(start) + " to " + Hex(start - 8) + " lies outside the image (base " +
                    Hex(base(pe)) + ", size " + size(pe) + ")";
         }},
        {"TLS index at address 0", [&](PePatch& pe) {
             pe.Set64(pe.Directory(9, 16), 0);
             return m + "the TLS index address 0x0 lies in no section of the image (base " + Hex(base(pe)) + ")";
         }},
        {"TLS zero fill of 1 GiB", [&](PePatch& pe) {
             pe.Set32(pe.Directory(9, 32), 0x40000000);
             return m + "the TLS zero fill of 0x40000000 bytes is over 0x1000000";
         }},
        // The function table and its unwind infos.
        {"exception directory moved by 2 bytes", [&](PePatch& pe) {
             const std::uint32_t moved = pe.Get32(pe.DirectoryRva(3)) + 2;
             pe.Set32(pe.DirectoryRva(3), moved);
             pe.Set32(pe.DirectorySize(3), pe.Get32(pe.DirectorySize(3)) - 12);  // still inside .pdata
             return m + "the exception directory at " + Hex(moved) + " of " + Hex(pe.Get32(pe.DirectorySize(3))) +
                    " bytes is not 4-byte aligned entries of 12 bytes";
         }},
        {"unwind info RVA 0xFFFFFFFF", [&](PePatch& pe) {
             pe.Set32(pe.Directory(3, 8), 0xFFFFFFFF);
             return m + "the unwind info 0xFFFFFFFF of the function table entry at " + Hex(pe.Get32(pe.DirectoryRva(3))) +
                    " is misaligned or outside the image";
         }},
        {"unwind info RVA 0xFFFFFFFC", [&](PePatch& pe) {
             pe.Set32(pe.Directory(3, 8), 0xFFFFFFFC);
             return m + "the unwind info 0xFFFFFFFC of the function table entry at " + Hex(pe.Get32(pe.DirectoryRva(3))) +
                    " is misaligned or outside the image";
         }},
        {"function table entries out of order", [&](PePatch& pe) {
             const std::size_t first = pe.Directory(3);
             const std::uint64_t entry0 = pe.Get64(first);
             const std::uint32_t unwind0 = pe.Get32(first + 8);
             const std::uint64_t entry1 = pe.Get64(first + 12);
             pe.Set64(first, entry1);
             pe.Set32(first + 8, pe.Get32(first + 20));
             pe.Set64(first + 12, entry0);
             pe.Set32(first + 20, unwind0);
             return m + "the function table entry at " + Hex(pe.Get32(pe.DirectoryRva(3)) + 12) + " (" +
                    Hex(static_cast<std::uint32_t>(entry0)) + " to " + Hex(entry0 >> 32) + ") is empty or out of order";
         }},
        {"function table entry that is empty", [&](PePatch& pe) {
             const std::uint32_t begin = pe.Get32(pe.Directory(3));
             pe.Set32(pe.Directory(3, 4), begin);
             return m + "the function table entry at " + Hex(pe.Get32(pe.DirectoryRva(3))) + " (" + Hex(begin) + " to " +
                    Hex(begin) + ") is empty or out of order";
         }},
        {"function table entry over data", [&](PePatch& pe) {
             const std::uint32_t count = pe.Get32(pe.DirectorySize(3)) / 12;
             const std::uint32_t rdata = pe.SectionRva(".rdata");
             pe.Set32(pe.Directory(3, 12 * (count - 1)), rdata);
             pe.Set32(pe.Directory(3, 12 * (count - 1) + 4), rdata + 0x10);
             return m + "the function table entry at " + Hex(pe.Get32(pe.DirectoryRva(3)) + 12 * (count - 1)) + " (" +
                    Hex(rdata) + " to " + Hex(rdata + 0x10) + ") covers no executable section";
         }},
        {"unwind info of version 3", [&](PePatch& pe) {
             const std::size_t info = UnwindInfo(pe, 0);
             pe.Set8(info, static_cast<std::uint8_t>((pe.Bytes()[info] & ~7) | 3));
             return m + "the unwind info at " + Hex(pe.Get32(pe.Directory(3, 8))) + " has the version 3";
         }},
        {"unwind code of an unknown operation", [&](PePatch& pe) {
             std::size_t index = 0;
             while (pe.Bytes()[UnwindInfo(pe, index) + 2] == 0) ++index;
             const std::size_t info = UnwindInfo(pe, index);
             pe.Set8(info + 5, static_cast<std::uint8_t>((pe.Bytes()[info + 5] & 0xF0) | 7));
             const std::uint32_t rva = pe.Get32(pe.Directory(3, 12 * index + 8));
             return m + "the unwind code 0 (" + [&] {
                 char code[8];
                 std::snprintf(code, sizeof code, "0x%04X", pe.Get16(info + 4));
                 return std::string(code);
             }() + ") at " + Hex(rva + 4) + " is unknown or cut short";
         }},
        {"unwind infos chained to themselves", [&](PePatch& pe) {
             const std::size_t info = UnwindInfo(pe, 0);
             const std::uint32_t rva = pe.Get32(pe.Directory(3, 8));
             pe.Set32(info, 0x00000021);  // version 1, chained, no codes
             pe.Set32(info + 4, pe.Get32(pe.Directory(3)));
             pe.Set32(info + 8, pe.Get32(pe.Directory(3, 4)));
             pe.Set32(info + 12, rva);
             return m + "the unwind infos chained from the entry at " + Hex(pe.Get32(pe.DirectoryRva(3))) +
                    " run past 32 (a loop?)";
         }},
        {"exception handler in data", [&](PePatch& pe) {
             const HandlerInfo info = FirstHandler(pe);
             pe.Set32(info.handler, pe.SectionRva(".rdata"));
             return m + "the handler " + Hex(pe.SectionRva(".rdata")) + " of the unwind info at " + Hex(info.rva) +
                    " lies in section .rdata, which is not executable";
         }},
        {"exception handler past the image", [&](PePatch& pe) {
             const HandlerInfo info = FirstHandler(pe);
             pe.Set32(info.handler, 0xFFFFFFF0);
             return m + "the handler 0xFFFFFFF0 of the unwind info at " + Hex(info.rva) +
                    " lies outside the image (size " + size(pe) + ")";
         }},
    };
    for (const DamageRow& row : rows) {
        SCOPED_TRACE(row.what);
        Bytes bytes = original;
        PePatch pe(bytes);
        const std::string expected = row.damage(pe);
        host::ResetRegistry();
        const Refusal refusal = LoadRefusal(bytes);
        EXPECT_EQ(refusal.code, row.code);
        EXPECT_EQ(refusal.message, expected);
        EXPECT_EQ(image_loader::LoadedImageCount(), 0u);
    }
}

// The protection of the page at `address` as /proc/self/maps shows it ("r-x", "---", ...).
std::string PagePermissions(const void* address) {
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        // Four permission characters and the NUL; the %4s below keeps within that.
        char permissions[5] = {};
        // The end of a mapping is exclusive: an address equal to it belongs to the next line.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) == 3 && at >= start && at < end) {
            // Drops the fourth character, which tells private from shared mappings.
            return std::string(permissions, 3);
        }
    }
    // Matches no row's permissions, so a section that was not mapped at all fails the comparison.
    return "unmapped";
}

// Sections the image's code never reads, made inaccessible: mapped so, and the loader still reads its
// export, relocation and TLS tables from them, so the image registers as the unchanged one does.
TEST(DamagedImages, EachSectionIsMappedWithItsOwnProtectionAndTablesStillLoad) {
    const auto dll = Win64Dll();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    Bytes bytes = ReadBytes(*dll);
    PePatch pe(bytes);
    for (const char* hidden : {".edata", ".reloc", ".tls"}) {
        const std::size_t field = pe.Section(hidden, PePatch::kSectionCharacteristics);
        // Clears read together with execute and write (0xA0000000), as leaving either would not
        // give "---". The other characteristics stay.
        pe.Set32(field, pe.Get32(field) & ~(kSectionRead | 0xA0000000u));
    }
    const struct {
        const char* section;
        const char* permissions;
    } rows[] = {
        {".text", "r-x"}, {".data", "rw-"}, {".rdata", "r--"}, {".pdata", "r--"},
        {".edata", "---"}, {".reloc", "---"}, {".tls", "---"}, {".idata", "rw-"},
    };
    const TempFolder folder;
    const auto file = folder.Path() / "VorlenEventLogMessages.dll";
    // The image is started from a path here, unlike the damaged copies, so the changed bytes go to
    // a file first.
    ASSERT_TRUE(WriteBytes(file, bytes));
    host::ResetRegistry();
    test_support::ExecutedImage image(file);
    ASSERT_TRUE(image.Ready()) << image.Error();
    const auto* base = reinterpret_cast<const unsigned char*>(image.Image().Handle());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.section);
        // Looks at the page each section starts on; RVAs count from the load address, which is the
        // image's handle.
        EXPECT_EQ(PagePermissions(base + pe.SectionRva(row.section)), row.permissions);
    }
    EXPECT_EQ(PagePermissions(base), "r--");  // the headers
    // Goes through the export table in .edata, which is mapped without any access at this point.
    EXPECT_NE(image.Image().Export("DllUnregisterServer"), nullptr);
    // Registering runs the image's own code, showing that relocation and TLS setup worked although
    // their sections are inaccessible. Unregistering comes second, to take back what this call
    // wrote.
    EXPECT_EQ(image.Register(), platform::S_OK) << image.Error();
    EXPECT_EQ(image.Unregister(), platform::S_OK) << image.Error();
}

}  // namespace
}  // namespace image_loader_test
