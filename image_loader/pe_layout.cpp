// Reading and checking a PE32+ x86-64 DLL: headers and section table from the file, then every table
// the loader follows from the image as laid out, all before a byte of it is relocated or run.
#include "image_loader/pe_layout.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/host/little_endian.h"

namespace image_loader::detail {
namespace {

using host::little_endian::Load;

constexpr std::uint16_t kCharacteristicDll = 0x2000;
constexpr std::uint16_t kRelocationsStripped = 0x0001;
constexpr std::uint32_t kSectionContents = 0x000000E0;  // code, initialized and uninitialized data
constexpr std::uint32_t kSectionUninitializedData = 0x00000080;
constexpr std::size_t kDosHeaderSize = 0x40;
constexpr std::size_t kCoffHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDirectoriesOffset = 112;  // in the PE32+ optional header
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

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string Shown(std::string_view name) { return ShownName(name); }

bool Fail(std::string& error, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool Fail(std::string& error, const char* format, ...) {
    char text[320];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    error = std::string("malformed image: ") + text;
    return false;
}

unsigned long long U(std::uint64_t value) { return value; }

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

bool PowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

std::size_t PageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool ReadSections(const Reader& file, std::size_t tableOffset, std::uint16_t count, ImageLayout& layout,
                  std::string& error) {
    std::uint64_t previousEnd = layout.sizeOfHeaders;
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t at = tableOffset + i * kSectionHeaderSize;
        SectionLayout section;
        for (std::size_t c = 0; c < 8; ++c) {
            const auto unit = static_cast<char>(file.U8(at + c));
            if (unit == '\0') break;
            section.name.push_back(unit);
        }
        const std::string name = Shown(section.name);
        section.virtualSize = file.U32(at + 8);
        section.virtualAddress = file.U32(at + 12);
        section.rawSize = file.U32(at + 16);
        section.rawOffset = file.U32(at + 20);
        section.characteristics = file.U32(at + 36);
        if ((section.characteristics & kSectionContents) == kSectionUninitializedData && section.rawSize != 0) {
            return Fail(error, "section %s holds only uninitialized data but has 0x%X bytes of raw data",
                        name.c_str(), section.rawSize);
        }
        if (section.rawSize != 0 && !file.Has(section.rawOffset, section.rawSize)) {
            error = Truncated(std::uint64_t{section.rawOffset} + section.rawSize, file.Size(), "section " + name);
            return false;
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
        const std::uint8_t versionFlags = image[rva];
        const unsigned version = versionFlags & 7;
        const unsigned flags = versionFlags >> 3;
        const unsigned count = image[rva + 2];
        const unsigned frameRegister = image[rva + 3] & 0x0F;
        if (version != 1 && version != 2) return Fail(error, "the unwind info at 0x%X has the version %u", rva, version);
        if (flags > 7 || ((flags & 4) != 0 && (flags & 3) != 0)) {
            return Fail(error, "the unwind info at 0x%X has the flags 0x%X", rva, flags);
        }
        const std::uint64_t codes = std::uint64_t{rva} + 4;
        const std::uint64_t after = codes + 2 * ((count + 1) & ~1u);
        if (!Inside(codes, after - codes)) {
            return Fail(error, "the %u unwind codes at 0x%X run past the image", count, rva);
        }
        for (unsigned i = 0; i < count;) {
            const std::uint16_t code = U16(codes + 2 * i);
            const unsigned operation = (code >> 8) & 0x0F;
            const unsigned info = code >> 12;
            unsigned slots = 1;
            bool known = true;
            switch (operation) {
                case 0: case 2: break;
                case 1: slots = info == 0 ? 2 : 3; known = info <= 1; break;
                case 3: known = frameRegister != 0; break;
                case 4: case 8: slots = 2; break;
                case 5: case 9: slots = 3; break;
                case 6: slots = 2; known = version == 2; break;
                case 10: known = info <= 1; break;
                default: known = false;
            }
            if (!known || slots > count - i) {
                return Fail(error, "the unwind code %u (0x%04X) at 0x%llX is unknown or cut short", i, code,
                            U(codes + 2 * i));
            }
            i += slots;
        }
        if ((flags & 4) != 0) {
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
        error = Truncated(std::uint64_t{pe} + 4 + kCoffHeaderSize, file.Size(), "the PE header");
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
        error = Truncated(std::uint64_t{optional} + optionalSize, file.Size(), "the optional header");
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
    if (sectionCount > kMaxSections) {
        return Fail(error, "the section count %u is over %u", sectionCount, kMaxSections);
    }
    layout.entryPointRva = file.U32(optional + 16);
    layout.imageBase = file.U64(optional + 24);
    layout.sectionAlignment = file.U32(optional + 32);
    const std::uint32_t fileAlignment = file.U32(optional + 36);
    layout.sizeOfImage = file.U32(optional + 56);
    layout.sizeOfHeaders = file.U32(optional + 60);
    if (!PowerOfTwo(layout.sectionAlignment)) {
        return Fail(error, "the section alignment 0x%X is not a power of two", layout.sectionAlignment);
    }
    if (!PowerOfTwo(fileAlignment) || fileAlignment > layout.sectionAlignment) {
        return Fail(error, "the file alignment 0x%X is not a power of two up to the section alignment 0x%X",
                    fileAlignment, layout.sectionAlignment);
    }
    if (layout.sizeOfImage == 0 || layout.sizeOfImage > kMaxImageSize) {
        return Fail(error, "the image size 0x%X is 0 or over 0x%X", layout.sizeOfImage, kMaxImageSize);
    }
    const std::uint32_t directoryCount =
        std::min<std::uint32_t>(file.U32(optional + 108),
                                static_cast<std::uint32_t>((optionalSize - kDirectoriesOffset) / 8));
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(directoryCount, kDirectoryCount); ++i) {
        layout.directories[i] = {file.U32(optional + kDirectoriesOffset + i * 8),
                                 file.U32(optional + kDirectoriesOffset + i * 8 + 4)};
    }
    layout.relocatable = layout.directories[kRelocationDirectory].size != 0 &&
                         (layout.characteristics & kRelocationsStripped) == 0;
    const std::size_t sectionTable = optional + optionalSize;
    const std::uint64_t tableEnd = std::uint64_t{sectionTable} + sectionCount * kSectionHeaderSize;
    if (!file.Has(sectionTable, sectionCount * kSectionHeaderSize)) {
        error = Truncated(tableEnd, file.Size(), "the section table");
        return false;
    }
    if (layout.sizeOfHeaders < tableEnd || layout.sizeOfHeaders > layout.sizeOfImage) {
        return Fail(error, "the headers' size 0x%X does not cover the section table (ending at 0x%llX) inside the image (size 0x%X)",
                    layout.sizeOfHeaders, U(tableEnd), layout.sizeOfImage);
    }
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
    return CheckFixedBase(layout, error) && ReadSections(file, sectionTable, sectionCount, layout, error);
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
