// Reading and checking a PE32+ x86-64 DLL: headers and section table from the file, then every table
// the loader follows from the image as laid out, all before a byte of it is relocated or run.
#include "image_loader/pe_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "image_loader/unwind_info.h"
#include "platform/host/error_line.h"
#include "platform/host/hex_text.h"
#include "platform/host/little_endian.h"

namespace image_loader::detail {
namespace {

using host::HexText;
using host::little_endian::Load;
using host::pe::kSectionContents;
using host::pe::kSectionUninitializedData;
using host::pe::Truncated;

std::string Hex(std::uint64_t value) { return HexText(value); }

constexpr std::uint16_t kMaxSections = 96;
// Larger images are refused rather than mapped: this DLL is well under a megabyte.
constexpr std::uint32_t kMaxImageSize = 256u << 20;
constexpr std::uint32_t kMaxTlsZeroFill = 1u << 24;
constexpr std::size_t kMaxTlsCallbacks = 1024;
constexpr std::size_t kMaxNameLength = 4096;
// The top of the user half of the x86-64 address space: a fixed base must leave the image below it.
constexpr std::uint64_t kUserSpaceEnd = 0x00007FFFFFFFF000ull;

const char* const kDirectoryNames[kDirectoryCount] = {
    "export", "import", "resource", "exception", "certificate", "base relocation", "debug", "architecture",
    "global pointer", "TLS", "load configuration", "bound import", "import address table", "delay import",
    "runtime header", "reserved"};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes(bytes) {}
    [[nodiscard]] bool Has(std::uint64_t offset, std::uint64_t size) const {
        return offset <= bytes.size() && size <= bytes.size() - offset;
    }
    [[nodiscard]] std::uint8_t U8(std::size_t offset) const { return bytes[offset]; }
    [[nodiscard]] std::uint16_t U16(std::size_t offset) const { return Load<std::uint16_t>(bytes.data() + offset); }
    [[nodiscard]] std::uint32_t U32(std::size_t offset) const { return Load<std::uint32_t>(bytes.data() + offset); }
    [[nodiscard]] std::uint64_t U64(std::size_t offset) const { return Load<std::uint64_t>(bytes.data() + offset); }
    [[nodiscard]] std::size_t Size() const { return bytes.size(); }
    [[nodiscard]] const std::uint8_t* Data() const { return bytes.data(); }

private:
    std::span<const std::uint8_t> bytes;
};


std::string Shown(std::string_view name) { return ShownName(name); }

bool Fail(std::string& error, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Fail(std::string& error, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    error = "malformed image: " + host::LineV(format, arguments);
    va_end(arguments);
    return false;
}

unsigned long long U(std::uint64_t value) { return value; }


bool PowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool AdmitSections(const Reader& file, const std::vector<SectionLayout>& stored, std::uint32_t fileAlignment,
                   ImageLayout& layout, std::string& error) {
    std::uint64_t previousEnd = layout.sizeOfHeaders;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        SectionLayout section = stored[i];
        const std::string name = Shown(section.name);
        if ((section.characteristics & kSectionContents) == kSectionUninitializedData && section.rawSize != 0) {
            return Fail(error, "section %s holds only uninitialized data but has 0x%X bytes of raw data",
                        name.c_str(), section.rawSize);
        }
        if (section.rawSize != 0 && !file.Has(section.rawOffset, section.rawSize)) {
            error = Truncated(std::uint64_t{section.rawOffset} + section.rawSize, file.Size(), "section " + name);
            return false;
        }
        if (section.rawSize != 0 && section.rawOffset % fileAlignment != 0) {
            return Fail(error, "section %s's raw data at 0x%X is not aligned to the file alignment 0x%X", name.c_str(),
                        section.rawOffset, fileAlignment);
        }
        if (section.virtualSize == 0) section.virtualSize = section.rawSize;
        section.rawSize = std::min(section.rawSize, section.virtualSize);
        if (section.virtualAddress % layout.sectionAlignment != 0) {
            return Fail(error, "section %s at 0x%X is not aligned to the section alignment 0x%X", name.c_str(),
                        section.virtualAddress, layout.sectionAlignment);
        }
        if (section.virtualAddress > layout.sizeOfImage ||
            section.virtualSize > layout.sizeOfImage - section.virtualAddress) {
            return Fail(error, "section %s at 0x%X of 0x%X bytes lies outside the image (size 0x%X)", name.c_str(),
                        section.virtualAddress, section.virtualSize, layout.sizeOfImage);
        }
        if (section.virtualAddress < previousEnd) {
            if (i == 0) {
                return Fail(error, "section %s at 0x%X overlaps the headers (size 0x%X)", name.c_str(),
                            section.virtualAddress, layout.sizeOfHeaders);
            }
            return Fail(error, "section %s at 0x%X overlaps or precedes section %s, which ends at 0x%llX",
                        name.c_str(), section.virtualAddress, Shown(layout.sections.back().name).c_str(),
                        U(previousEnd));
        }
        previousEnd = std::uint64_t{section.virtualAddress} + section.virtualSize;
        layout.sections.push_back(section);
    }
    return true;
}

// The fields of a non-relocatable image that decide where it must be mapped.
bool CheckFixedBase(const ImageLayout& layout, std::string& error) {
    if (layout.relocatable) return true;
    const std::size_t page = PageSize();
    if (layout.imageBase % page != 0) {
        return Fail(error, "the image has no relocations and its base 0x%llX is not page-aligned",
                    U(layout.imageBase));
    }
    if (layout.imageBase == 0 || layout.imageBase > kUserSpaceEnd || layout.sizeOfImage > kUserSpaceEnd - layout.imageBase) {
        return Fail(error, "the image has no relocations and its base 0x%llX lies outside the address space",
                    U(layout.imageBase));
    }
    return true;
}

// ---- The tables, read from the image as laid out ------------------------------------------------------

class TableChecker {
public:
    TableChecker(std::span<const std::uint8_t> image, const ImageLayout& layout, ImageTables& tables,
                 std::string& error)
        : image(image), layout(layout), tables(tables), error(error) {}

    bool Run() {
        return EntryPoint() && Directories() && Relocations() && Imports() && Exports() && Tls() && FunctionTable();
    }

private:
    [[nodiscard]] bool Inside(std::uint64_t rva, std::uint64_t size) const {
        return rva <= image.size() && size <= image.size() - rva;
    }
    [[nodiscard]] std::uint16_t U16(std::uint64_t rva) const { return Reader(image).U16(rva); }
    [[nodiscard]] std::uint32_t U32(std::uint64_t rva) const { return Reader(image).U32(rva); }
    [[nodiscard]] std::uint64_t U64(std::uint64_t rva) const { return Reader(image).U64(rva); }

    // The section holding all of [rva, rva + size), or null.
    [[nodiscard]] const SectionLayout* SectionOf(std::uint64_t rva, std::uint64_t size) const {
        for (const auto& section : layout.sections) {
            if (rva >= section.virtualAddress && rva - section.virtualAddress <= section.virtualSize &&
                size <= section.virtualSize - (rva - section.virtualAddress)) {
                return &section;
            }
        }
        return nullptr;
    }

    // A code address: inside an executable section. False with "`what` 0x..`whose` lies ..." in `error`.
    bool Code(std::uint64_t rva, const std::string& what, const std::string& whose = "") {
        const char* shown = what.c_str();
        const char* after = whose.c_str();
        if (!Inside(rva, 1)) {
            return Fail(error, "%s 0x%llX%s lies outside the image (size 0x%X)", shown, U(rva), after,
                        layout.sizeOfImage);
        }
        const SectionLayout* section = SectionOf(rva, 1);
        if (section == nullptr) return Fail(error, "%s 0x%llX%s lies in no section", shown, U(rva), after);
        if ((section->characteristics & kSectionExecute) == 0) {
            return Fail(error, "%s 0x%llX%s lies in section %s, which is not executable", shown, U(rva), after,
                        Shown(section->name).c_str());
        }
        return true;
    }

    // A NUL-terminated name at `rva`, wholly inside [rva, limit); false when there is none.
    bool Name(std::uint64_t rva, std::uint64_t limit, std::string& name) const {
        if (rva >= limit || limit > image.size()) return false;
        const std::size_t room = std::min<std::uint64_t>(limit - rva, kMaxNameLength + 1);
        const void* end = std::memchr(image.data() + rva, '\0', room);
        if (end == nullptr) return false;
        name.assign(reinterpret_cast<const char*>(image.data() + rva),
                    static_cast<const std::uint8_t*>(end) - (image.data() + rva));
        return true;
    }

    bool EntryPoint() { return layout.entryPointRva == 0 || Code(layout.entryPointRva, "the entry point"); }

    // Each directory lies inside the image, in the headers or within one section; the certificate
    // directory alone holds a file offset and is never mapped.
    bool Directories() {
        for (std::size_t i = 0; i < kDirectoryCount; ++i) {
            const DataDirectory& directory = layout.directories[i];
            if (directory.size == 0 || i == kCertificateDirectory) continue;
            if (!Inside(directory.rva, directory.size)) {
                return Fail(error, "the %s directory at 0x%X of 0x%X bytes lies outside the image (size 0x%X)",
                            kDirectoryNames[i], directory.rva, directory.size, layout.sizeOfImage);
            }
            const bool inHeaders = directory.size <= layout.sizeOfHeaders &&
                                   directory.rva <= layout.sizeOfHeaders - directory.size;
            if (!inHeaders && SectionOf(directory.rva, directory.size) == nullptr) {
                return Fail(error, "the %s directory at 0x%X of 0x%X bytes does not lie within one section",
                            kDirectoryNames[i], directory.rva, directory.size);
            }
        }
        return true;
    }

    bool Relocations() {
        const DataDirectory directory = layout.directories[kRelocationDirectory];
        std::uint64_t offset = 0;
        while (directory.size - offset >= 8) {
            const std::uint64_t block = directory.rva + offset;
            const std::uint32_t pageRva = U32(block);
            const std::uint32_t blockSize = U32(block + 4);
            if (blockSize < 8 || blockSize % 2 != 0 || blockSize > directory.size - offset) {
                return Fail(error, "the relocation block at 0x%llX has the size 0x%X (0x%llX bytes of the directory left)",
                            U(block), blockSize, U(directory.size - offset));
            }
            for (std::uint32_t entry = 8; entry < blockSize; entry += 2) {
                const std::uint16_t value = U16(block + entry);
                const unsigned type = value >> 12;
                if (type == 0) continue;
                if (type != 10) {
                    return Fail(error, "unsupported relocation type %u at 0x%llX", type, U(block + entry));
                }
                const std::uint64_t target = std::uint64_t{pageRva} + (value & 0x0FFF);
                if (!Inside(target, 8)) {
                    return Fail(error, "the relocation at 0x%llX moves 0x%llX, outside the image (size 0x%X)",
                                U(block + entry), U(target), layout.sizeOfImage);
                }
                tables.relocations.push_back(static_cast<std::uint32_t>(target));
            }
            offset += blockSize;
        }
        return true;
    }

    bool Imports() {
        const DataDirectory directory = layout.directories[kImportDirectory];
        if (directory.size == 0) return true;
        // The descriptors run to an all-zero one, wherever the directory's size says they end.
        for (std::uint64_t descriptor = directory.rva;; descriptor += 20) {
            if (!Inside(descriptor, 20)) {
                return Fail(error, "the import directory at 0x%X has no end inside the image", directory.rva);
            }
            const std::uint32_t lookupRva = U32(descriptor);
            const std::uint32_t nameRva = U32(descriptor + 12);
            const std::uint32_t addressRva = U32(descriptor + 16);
            if (nameRva == 0 && addressRva == 0) return true;
            ImportSlot slot;
            if (!Name(nameRva, image.size(), slot.dll)) {
                return Fail(error, "the name of an imported DLL at 0x%X lies outside the image", nameRva);
            }
            const std::string dll = Shown(slot.dll);
            const std::uint32_t tableRva = lookupRva != 0 ? lookupRva : addressRva;
            for (std::uint64_t index = 0;; ++index) {
                const std::uint64_t lookup = tableRva + index * 8;
                slot.slotRva = static_cast<std::uint32_t>(addressRva + index * 8);
                if (!Inside(lookup, 8) || !Inside(std::uint64_t{addressRva} + index * 8, 8)) {
                    return Fail(error, "the import table of %s at 0x%X has no end inside the image", dll.c_str(),
                                tableRva);
                }
                const std::uint64_t entry = U64(lookup);
                if (entry == 0) break;
                slot.name.clear();
                slot.ordinal = 0;
                if ((entry >> 63) != 0) {
                    slot.ordinal = static_cast<std::uint16_t>(entry);
                } else if ((entry >> 31) != 0) {
                    return Fail(error, "the import of %s at 0x%llX has the unknown form 0x%llX", dll.c_str(),
                                U(lookup), U(entry));
                } else if (!Name(entry + 2, image.size(), slot.name)) {
                    return Fail(error, "an imported name of %s at 0x%llX lies outside the image", dll.c_str(),
                                U(entry + 2));
                }
                tables.imports.push_back(slot);
            }
        }
    }

    bool Exports() {
        const DataDirectory directory = layout.directories[kExportDirectory];
        if (directory.size == 0) return true;
        if (directory.size < 40) {
            return Fail(error, "the export directory of 0x%X bytes is shorter than its 40-byte header", directory.size);
        }
        const std::uint32_t functionCount = U32(directory.rva + 20);
        const std::uint32_t nameCount = U32(directory.rva + 24);
        const std::uint32_t functions = U32(directory.rva + 28);
        const std::uint32_t names = U32(directory.rva + 32);
        const std::uint32_t ordinals = U32(directory.rva + 36);
        if (!Inside(functions, std::uint64_t{functionCount} * 4)) {
            return Fail(error, "the export address table at 0x%X of %u entries lies outside the image", functions,
                        functionCount);
        }
        if (!Inside(names, std::uint64_t{nameCount} * 4) || !Inside(ordinals, std::uint64_t{nameCount} * 2)) {
            return Fail(error, "the export name tables at 0x%X and 0x%X of %u entries lie outside the image", names,
                        ordinals, nameCount);
        }
        const std::uint64_t directoryEnd = std::uint64_t{directory.rva} + directory.size;
        auto entryOf = [&](std::uint32_t index, ExportEntry& entry, const std::string& what) {
            entry.rva = U32(functions + std::uint64_t{index} * 4);
            entry.forwarder.clear();
            if (entry.rva >= directory.rva && entry.rva < directoryEnd) {
                const auto dot = [&] { return entry.forwarder.find('.'); };
                if (!Name(entry.rva, directoryEnd, entry.forwarder) || dot() == 0 || dot() == std::string::npos ||
                    dot() + 1 == entry.forwarder.size()) {
                    return Fail(error, "the forwarder of %s at 0x%X is no DLL.Function text inside the export directory",
                                what.c_str(), entry.rva);
                }
                return true;
            }
            if (SectionOf(entry.rva, 1) == nullptr) {
                return Fail(error, "%s at 0x%X lies in no section of the image", what.c_str(), entry.rva);
            }
            return true;
        };
        for (std::uint32_t i = 0; i < nameCount; ++i) {
            ExportEntry entry;
            const std::uint32_t nameRva = U32(names + std::uint64_t{i} * 4);
            if (!Name(nameRva, image.size(), entry.name)) {
                return Fail(error, "the name of export %u at 0x%X lies outside the image", i, nameRva);
            }
            const std::uint16_t index = U16(ordinals + std::uint64_t{i} * 2);
            const std::string what = "the export " + Shown(entry.name);
            if (index >= functionCount) {
                return Fail(error, "%s has the index %u, past the %u functions", what.c_str(), index, functionCount);
            }
            if (!entryOf(index, entry, what)) return false;
            if (entry.rva == 0) return Fail(error, "%s has no address", what.c_str());
            tables.exports.push_back(entry);
        }
        // Exports reached by ordinal only are checked as well: any of them could be asked for.
        for (std::uint32_t i = 0; i < functionCount; ++i) {
            ExportEntry entry;
            if (U32(functions + std::uint64_t{i} * 4) == 0) continue;
            if (!entryOf(i, entry, "the export with index " + std::to_string(i))) return false;
        }
        return true;
    }

    // The TLS directory holds addresses for the image's preferred base; checked as RVAs from it.
    bool Tls() {
        const DataDirectory directory = layout.directories[kTlsDirectory];
        if (directory.size == 0) return true;
        if (directory.size < 40) {
            return Fail(error, "the TLS directory of 0x%X bytes is shorter than its 40 bytes", directory.size);
        }
        const std::uint64_t base = layout.imageBase;
        auto rvaOf = [&](std::uint64_t address, std::uint64_t& rva) {
            rva = address - base;
            return address >= base && rva <= image.size();
        };
        const std::uint64_t start = U64(directory.rva);
        const std::uint64_t end = U64(directory.rva + 8);
        const std::uint64_t index = U64(directory.rva + 16);
        const std::uint64_t callbacks = U64(directory.rva + 24);
        TlsLayout& tls = tables.tls;
        tls.present = true;
        tls.zeroFill = U32(directory.rva + 32);
        std::uint64_t startRva = 0;
        std::uint64_t endRva = 0;
        std::uint64_t indexRva = 0;
        if (end < start || !rvaOf(start, startRva) || !rvaOf(end, endRva) || !Inside(startRva, endRva - startRva)) {
            return Fail(error, "the TLS template 0x%llX to 0x%llX lies outside the image (base 0x%llX, size 0x%X)",
                        U(start), U(end), U(base), layout.sizeOfImage);
        }
        if (!rvaOf(index, indexRva) || SectionOf(indexRva, 4) == nullptr) {
            return Fail(error, "the TLS index address 0x%llX lies in no section of the image (base 0x%llX)", U(index),
                        U(base));
        }
        if (tls.zeroFill > kMaxTlsZeroFill) {
            return Fail(error, "the TLS zero fill of 0x%X bytes is over 0x%X", tls.zeroFill, kMaxTlsZeroFill);
        }
        tls.templateRva = static_cast<std::uint32_t>(startRva);
        tls.templateSize = static_cast<std::uint32_t>(endRva - startRva);
        tls.indexRva = static_cast<std::uint32_t>(indexRva);
        if (callbacks == 0) return true;
        std::uint64_t list = 0;
        if (!rvaOf(callbacks, list)) {
            return Fail(error, "the TLS callback list 0x%llX lies outside the image (base 0x%llX)", U(callbacks), U(base));
        }
        for (std::size_t i = 0;; ++i, list += 8) {
            if (!Inside(list, 8) || i > kMaxTlsCallbacks) {
                return Fail(error, "the TLS callback list 0x%llX has no end inside the image", U(callbacks));
            }
            const std::uint64_t callback = U64(list);
            if (callback == 0) return true;
            if (callback < base) {
                return Fail(error, "TLS callback %zu (0x%llX) lies below the image base 0x%llX", i, U(callback), U(base));
            }
            const std::uint64_t rva = callback - base;
            if (!Code(rva, "TLS callback " + std::to_string(i) + " (" + Hex(callback) + ") at RVA")) return false;
            tls.callbackRvas.push_back(static_cast<std::uint32_t>(rva));
        }
    }

    // The function table: 12-byte entries, sorted, each covering code, its unwind info sound.
    bool FunctionTable() {
        const DataDirectory directory = layout.directories[kExceptionDirectory];
        if (directory.size == 0) return true;
        if (directory.rva % 4 != 0 || directory.size % 12 != 0) {
            return Fail(error, "the exception directory at 0x%X of 0x%X bytes is not 4-byte aligned entries of 12 bytes",
                        directory.rva, directory.size);
        }
        std::uint32_t previousEnd = 0;
        for (std::uint64_t at = directory.rva; at < std::uint64_t{directory.rva} + directory.size; at += 12) {
            const std::uint32_t begin = U32(at);
            const std::uint32_t end = U32(at + 4);
            const std::uint32_t unwind = U32(at + 8);
            if (begin >= end || begin < previousEnd) {
                return Fail(error, "the function table entry at 0x%llX (0x%X to 0x%X) is empty or out of order",
                            U(at), begin, end);
            }
            const SectionLayout* section = SectionOf(begin, end - begin);
            if (section == nullptr || (section->characteristics & kSectionExecute) == 0) {
                return Fail(error, "the function table entry at 0x%llX (0x%X to 0x%X) covers no executable section",
                            U(at), begin, end);
            }
            previousEnd = end;
            if (!UnwindInfo(at, unwind, 0)) return false;
            tables.functions.push_back({begin, end, unwind});
        }
        return true;
    }

    // The unwind info at `rva` of the function table entry at `entry`, and those it chains to.
    bool UnwindInfo(std::uint64_t entry, std::uint32_t rva, int depth) {
        if (depth >= kMaxUnwindInfoChain) {
            return Fail(error, "the unwind infos chained from the entry at 0x%llX run past %d (a loop?)", U(entry),
                        kMaxUnwindInfoChain);
        }
        if (rva % 4 != 0 || !Inside(rva, 4)) {
            return Fail(error, "the unwind info 0x%X of the function table entry at 0x%llX is misaligned or outside the image",
                        rva, U(entry));
        }
        const UnwindHeader header = DecodeUnwindHeader(U32(rva));
        switch (CheckUnwindHeader(header)) {
            case UnwindFault::kVersion:
                return Fail(error, "the unwind info at 0x%X has the version %u", rva, header.version);
            case UnwindFault::kNone: break;
            default: return Fail(error, "the unwind info at 0x%X has the flags 0x%X", rva, header.flags);
        }
        const std::uint64_t codes = std::uint64_t{rva} + 4;
        const std::uint64_t after = rva + header.TailOffset();
        if (!Inside(codes, after - codes)) {
            return Fail(error, "the %u unwind codes at 0x%X run past the image", header.codeCount, rva);
        }
        for (unsigned i = 0; i < header.codeCount;) {
            UnwindCode code;
            if (DecodeUnwindCode(header, image.data() + codes, i, code) != UnwindFault::kNone) {
                return Fail(error, "the unwind code %u (0x%04X) at 0x%llX is unknown or cut short", i,
                            U16(codes + 2 * i), U(codes + 2 * i));
            }
            i += code.slots;
        }
        const unsigned flags = header.flags;
        if ((flags & kUnwindFlagChainInfo) != 0) {
            if (!Inside(after, 12)) return Fail(error, "the chained entry of the unwind info at 0x%X runs past the image", rva);
            if (U32(after) >= U32(after + 4)) {
                return Fail(error, "the chained entry at 0x%llX (0x%X to 0x%X) is empty", U(after), U32(after),
                            U32(after + 4));
            }
            return UnwindInfo(entry, U32(after + 8), depth + 1);
        }
        if ((flags & 3) != 0) {
            if (!Inside(after, 4)) return Fail(error, "the handler of the unwind info at 0x%X runs past the image", rva);
            return Code(U32(after), "the handler", " of the unwind info at " + Hex(rva));
        }
        return true;
    }

    std::span<const std::uint8_t> image;
    const ImageLayout& layout;
    ImageTables& tables;
    std::string& error;
};

}  // namespace

std::string ShownName(std::string_view name) {
    std::string shown;
    for (const char unit : name.substr(0, 64)) shown.push_back(unit >= 0x20 && unit < 0x7F ? unit : '?');
    if (name.size() > 64) shown += "...";
    return shown;
}

bool ReadImageLayout(std::span<const std::uint8_t> bytes, ImageLayout& layout, std::string& error) {
    host::pe::PeHeaders headers;
    if (!host::pe::ReadPeHeaders(bytes, headers, error)) return false;
    if (headers.machine != host::pe::kMachineAmd64) {
        error = "image for another machine: " + Hex(headers.machine) + host::pe::MachineName(headers.machine) +
                ", not x86-64 (0x8664)";
        return false;
    }
    if (headers.magic != host::pe::kMagicPe32Plus) {
        error = "not a PE32+ image: optional header magic " + Hex(headers.magic);
        return false;
    }
    if ((headers.characteristics & host::pe::kCharacteristicDll) == 0) {
        error = "not a DLL: the image is a program";
        return false;
    }
    if (headers.sections.size() > kMaxSections) {
        return Fail(error, "the section count %zu is over %u", headers.sections.size(), kMaxSections);
    }
    layout.characteristics = headers.characteristics;
    layout.entryPointRva = headers.entryPointRva;
    layout.imageBase = headers.imageBase;
    layout.sectionAlignment = headers.sectionAlignment;
    layout.sizeOfImage = headers.sizeOfImage;
    layout.sizeOfHeaders = headers.sizeOfHeaders;
    std::copy(std::begin(headers.directories), std::end(headers.directories), std::begin(layout.directories));
    if (!PowerOfTwo(layout.sectionAlignment)) {
        return Fail(error, "the section alignment 0x%X is not a power of two", layout.sectionAlignment);
    }
    if (!PowerOfTwo(headers.fileAlignment) || headers.fileAlignment > layout.sectionAlignment) {
        return Fail(error, "the file alignment 0x%X is not a power of two up to the section alignment 0x%X",
                    headers.fileAlignment, layout.sectionAlignment);
    }
    if (layout.sizeOfImage == 0 || layout.sizeOfImage > kMaxImageSize) {
        return Fail(error, "the image size 0x%X is 0 or over 0x%X", layout.sizeOfImage, kMaxImageSize);
    }
    layout.relocatable = layout.directories[kRelocationDirectory].size != 0 &&
                         (layout.characteristics & host::pe::kCharacteristicRelocationsStripped) == 0;
    if (layout.sizeOfHeaders < headers.sectionTableEnd || layout.sizeOfHeaders > layout.sizeOfImage) {
        return Fail(error, "the headers' size 0x%X does not cover the section table (ending at 0x%llX) inside the image (size 0x%X)",
                    layout.sizeOfHeaders, U(headers.sectionTableEnd), layout.sizeOfImage);
    }
    const Reader file(bytes);
    if (!file.Has(0, layout.sizeOfHeaders)) {
        error = Truncated(layout.sizeOfHeaders, file.Size(), "the headers");
        return false;
    }
    // A signature appended to the file: its entry holds a file offset, so it is checked against the
    // file, whatever the image's size.
    const DataDirectory certificate = layout.directories[kCertificateDirectory];
    if (certificate.size != 0 && !file.Has(certificate.rva, certificate.size)) {
        error = "malformed image: the certificate table (file offset " + Hex(certificate.rva) + ", " +
                std::to_string(certificate.size) + " bytes) lies outside the file";
        return false;
    }
    return CheckFixedBase(layout, error) && AdmitSections(file, headers.sections, headers.fileAlignment, layout, error);
}

void LayOutImage(std::span<const std::uint8_t> file, const ImageLayout& layout, unsigned char* image) {
    std::memcpy(image, file.data(), layout.sizeOfHeaders);
    for (const auto& section : layout.sections) {
        if (section.rawSize != 0) std::memcpy(image + section.virtualAddress, file.data() + section.rawOffset, section.rawSize);
    }
}

bool CheckImageTables(std::span<const std::uint8_t> image, const ImageLayout& layout, ImageTables& tables,
                      std::string& error) {
    tables = {};
    return TableChecker(image, layout, tables, error).Run();
}

}  // namespace image_loader::detail
