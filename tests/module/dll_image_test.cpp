// Checks of the built Windows DLL (tests/support/win64_dll.h): a PE32+ x86-64 image exporting exactly the
// two registration functions, importing only system DLLs, and carrying its registration script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "platform/host/host_control.h"
#include "tests/module/module_test_support.h"
#include "tests/support/win64_dll.h"

namespace {

// Reads the parts of a PE image these checks need; any header or table outside the file makes it invalid.
class PeImage {
public:
    // Parse runs in the body, once every member exists, because it appends to vectors declared
    // after bytes and valid.
    explicit PeImage(std::vector<std::uint8_t> file) : bytes(std::move(file)) { valid = Parse(); }

    // Check this before using the lists: a parse that stops halfway leaves whatever it had already
    // collected in them.
    [[nodiscard]] bool Valid() const { return valid; }
    [[nodiscard]] std::uint16_t Machine() const { return machine; }
    [[nodiscard]] std::uint16_t OptionalMagic() const { return optionalMagic; }
    [[nodiscard]] const std::vector<std::string>& Exports() const { return exports; }
    [[nodiscard]] const std::vector<std::string>& Imports() const { return imports; }
    // Every function imported by name, as "module!function".
    [[nodiscard]] const std::vector<std::string>& ImportedFunctions() const { return importedFunctions; }

private:
    // Where a section lies once loaded (virtual) and where its bytes lie in the file (raw).
    // OffsetOf uses the pair to turn one into the other.
    struct Section {
        std::uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
    };

    // Builds the little-endian value byte by byte, so neither alignment nor the byte order of the
    // test machine matters. The bytes 50 45 00 00 give 0x00004550. A read that would pass the end
    // of the file gives nothing, which callers turn into a failed parse.
    [[nodiscard]] std::optional<std::uint32_t> Read32(std::size_t offset) const {
        if (offset + 4 > bytes.size()) return std::nullopt;
        return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
               std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
    }
    [[nodiscard]] std::optional<std::uint16_t> Read16(std::size_t offset) const {
        if (offset + 2 > bytes.size()) return std::nullopt;
        return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
    }
    // Maps an address relative to the loaded image to a file offset. With a section at virtual
    // address 0x1000 and raw offset 0x400, rva 0x1010 gives 0x410.
    [[nodiscard]] std::optional<std::size_t> OffsetOf(std::uint32_t rva) const {
        for (const Section& section : sections) {
            const std::uint32_t size = std::max(section.virtualSize, section.rawSize);
            // The first comparison keeps the unsigned subtraction from wrapping. The last one
            // refuses addresses in the part of a section that exists only in memory, past its raw
            // bytes.
            if (rva >= section.virtualAddress && rva - section.virtualAddress < size &&
                rva - section.virtualAddress < section.rawSize) {
                return std::size_t{section.rawOffset} + (rva - section.virtualAddress);
            }
        }
        return std::nullopt;
    }
    [[nodiscard]] std::optional<std::string> StringAt(std::uint32_t rva) const {
        const auto offset = OffsetOf(rva);
        if (!offset) return std::nullopt;
        const auto end = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(*offset), bytes.end(), 0);
        // Text that runs to the end of the file without a zero byte is refused rather than
        // returned cut.
        if (end == bytes.end()) return std::nullopt;
        return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(*offset), end);
    }

    // The headers read here, not with the product's reader: the test checks the built image against
    // the format itself.
    bool Parse() {
        // The DOS header keeps the file offset of the PE header at 0x3C, so a file shorter than 64
        // bytes gives nothing here.
        const auto peOffset = Read32(0x3C);
        if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z' || !peOffset) return false;
        const std::size_t pe = *peOffset;
        if (Read32(pe) != 0x00004550u) return false;  // "PE\0\0"
        // The 20-byte file header follows the 4-byte signature, which puts the optional header at
        // pe + 24.
        const auto machineField = Read16(pe + 4);
        const auto sectionCount = Read16(pe + 6);
        const auto optionalSize = Read16(pe + 20);
        if (!machineField || !sectionCount || !optionalSize) return false;
        machine = *machineField;
        const std::size_t optional = pe + 24;
        const auto magic = Read16(optional);
        if (!magic) return false;
        // Stored before the format is tested: another format still counts as valid but has empty
        // lists, so a test must also check this value.
        optionalMagic = *magic;
        if (optionalMagic != 0x20B) return true;  // not PE32+: the directories below are laid out otherwise
        // The optional header has no fixed size, so the section table is found through the size
        // the file header declares.
        const std::size_t sectionTable = optional + *optionalSize;
        for (std::size_t i = 0; i < *sectionCount; ++i) {
            // Section headers are 40 bytes each; the first 8 hold the section's name, which is not
            // needed here.
            const std::size_t header = sectionTable + i * 40;
            const auto virtualSize = Read32(header + 8), virtualAddress = Read32(header + 12);
            const auto rawSize = Read32(header + 16), rawOffset = Read32(header + 20);
            if (!virtualSize || !virtualAddress || !rawSize || !rawOffset) return false;
            sections.push_back({*virtualAddress, *virtualSize, *rawOffset, *rawSize});
        }
        const std::size_t directories = optional + 112;  // PE32+ data directories
        // Each directory entry takes 8 bytes, an address and a size: exports come first, imports
        // second.
        return ParseExports(directories) && ParseImports(directories + 8);
    }

    bool ParseExports(std::size_t directory) {
        const auto rva = Read32(directory);
        if (!rva) return false;
        // A zero address means the image has no export table, which is valid and leaves the list
        // empty.
        if (*rva == 0) return true;
        const auto table = OffsetOf(*rva);
        if (!table) return false;
        const auto nameCount = Read32(*table + 24), namesRva = Read32(*table + 32);
        if (!nameCount || !namesRva) return false;
        const auto names = OffsetOf(*namesRva);
        // With no names the address may map to nothing; the loop below then never dereferences it.
        if (*nameCount > 0 && !names) return false;
        for (std::uint32_t i = 0; i < *nameCount; ++i) {
            // The table holds 32-bit addresses of the names. Widening the index first keeps the
            // multiplication from wrapping.
            const auto nameRva = Read32(*names + 4 * std::size_t{i});
            const auto name = nameRva ? StringAt(*nameRva) : std::nullopt;
            if (!name) return false;
            exports.push_back(*name);
        }
        return true;
    }

    bool ParseImports(std::size_t directory) {
        const auto rva = Read32(directory);
        if (!rva) return false;
        if (*rva == 0) return true;
        const auto table = OffsetOf(*rva);
        if (!table) return false;
        // The table carries no count. The walk ends at the closing entry, or fails once a read
        // passes the end of the file.
        for (std::size_t entry = *table;; entry += 20) {
            const auto nameRva = Read32(entry + 12);
            if (!nameRva) return false;
            if (*nameRva == 0) return true;  // the all-zero entry that ends the table
            const auto name = StringAt(*nameRva);
            if (!name) return false;
            imports.push_back(*name);
            const auto lookupRva = Read32(entry), addressRva = Read32(entry + 16);
            if (!lookupRva || !addressRva) return false;
            // The lookup table may be absent; in the file the address table then holds the same
            // entries, as the loader has not yet overwritten them.
            if (!ParseImportedFunctions(*name, *lookupRva != 0 ? *lookupRva : *addressRva)) return false;
        }
    }

    // The 64-bit lookup entries up to the zero one: by ordinal when the top bit is set, else the RVA of a
    // two-byte hint and the name.
    bool ParseImportedFunctions(const std::string& module, std::uint32_t lookupRva) {
        const auto table = OffsetOf(lookupRva);
        if (!table) return false;
        for (std::size_t entry = *table;; entry += 8) {
            // Each 64-bit entry is read as two halves, so its top bit is bit 31 of the high one.
            const auto low = Read32(entry), high = Read32(entry + 4);
            if (!low || !high) return false;
            if (*low == 0 && *high == 0) return true;
            // An import by ordinal has no name to record, but the entries after it still count.
            if ((*high & 0x80000000u) != 0) continue;
            // Skips the two-byte hint: an entry of 0x3000 has its name at 0x3002.
            const auto function = StringAt(*low + 2);
            if (!function) return false;
            importedFunctions.push_back(module + "!" + *function);
        }
    }

    std::vector<std::uint8_t> bytes;
    bool valid = false;
    std::uint16_t machine = 0;
    std::uint16_t optionalMagic = 0;
    std::vector<Section> sections;
    std::vector<std::string> exports;
    std::vector<std::string> imports;
    std::vector<std::string> importedFunctions;
};

std::string Lower(std::string text) {
    // The parameter is unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The DLL to check, or nothing (the test skips) when none was built or named.
std::optional<std::filesystem::path> DllUnderTest() { return test_support::Win64Dll(); }

TEST(Win64Dll, IsAPe32PlusImageWithTwoExportsAndSystemImports) {
    const auto dll = DllUnderTest();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    std::ifstream file(*dll, std::ios::binary);
    ASSERT_TRUE(file) << "no readable DLL at " << *dll;
    const PeImage image(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(file), {}));
    ASSERT_TRUE(image.Valid());
    EXPECT_EQ(image.Machine(), 0x8664);
    EXPECT_EQ(image.OptionalMagic(), 0x20B);
    // The comparison includes order: export names are stored sorted, which puts DllRegisterServer
    // first.
    EXPECT_EQ(image.Exports(), (std::vector<std::string>{"DllRegisterServer", "DllUnregisterServer"}));
    const std::set<std::string> system = {"kernel32.dll", "advapi32.dll", "user32.dll",
                                          "ole32.dll",    "oleaut32.dll", "msvcrt.dll"};
    // Without this check an empty list would pass the loop below unnoticed.
    EXPECT_FALSE(image.Imports().empty());
    for (const std::string& imported : image.Imports()) {
        // DLL names ignore case on Windows, hence the lowering. Searching backwards from position
        // 0 tests only for the prefix, which API set names share.
        EXPECT_TRUE(system.count(Lower(imported)) == 1 || Lower(imported).rfind("api-ms-win-", 0) == 0)
            << "imports " << imported;
    }
}

// RegDeleteKeyExW is found by name at run time, so that the DLL loads where the registry module lacks it;
// the pass-throughs only tools call are not imported either; what the engine calls is.
TEST(Win64Dll, ImportsNoRegDeleteKeyExAndStaysWithin64KiB) {
    const auto dll = DllUnderTest();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    std::ifstream file(*dll, std::ios::binary);
    ASSERT_TRUE(file) << "no readable DLL at " << *dll;
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(file), {});
    EXPECT_LE(bytes.size(), 64u * 1024u);
    const PeImage image(bytes);
    ASSERT_TRUE(image.Valid());
    std::set<std::string> functions;
    // Module and function are both lowered, so the names looked up below must be written in lower
    // case.
    for (const std::string& imported : image.ImportedFunctions()) functions.insert(Lower(imported));
    for (const char* unused : {"advapi32.dll!regdeletekeyexw", "advapi32.dll!regqueryvalueexw",
                               "advapi32.dll!regenumvaluew", "kernel32.dll!formatmessagew"}) {
        EXPECT_EQ(functions.count(unused), 0u) << unused;
    }
    // These also show that the parser really collected functions; an empty set would satisfy the
    // loop above.
    for (const char* used : {"advapi32.dll!regdeletekeyw", "advapi32.dll!regopenkeyexw", "advapi32.dll!regsetvalueexw",
                             "kernel32.dll!getprocaddress", "kernel32.dll!getmodulehandlew"}) {
        EXPECT_EQ(functions.count(used), 1u) << used;
    }
}

TEST(Win64Dll, ItsScriptRegistersTheSourceThroughTheEngine) {
    const auto dll = DllUnderTest();
    if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
    ASSERT_TRUE(std::filesystem::is_regular_file(*dll)) << *dll;
    const std::string path = "C:\\Program Files\\x\\VorlenEventLogMessages.dll";
    const std::string eventLog = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System]\n";
    const std::string before = module_test::Canonical(eventLog);
    // The expected text is the starting key plus the source registered under the made-up path, not
    // under the file the script is read from.
    const std::string registered = module_test::Canonical(eventLog + "\n" + module_test::RegisteredSource(path));
    module_test::LoadRegistry(eventLog);
    {
        // The inner scope destroys the registrar before the final check that nothing is left open.
        CRegObject registrar;
        ASSERT_EQ(registrar.AddSubstitution(u"Module_Raw", host::Utf16FromUtf8(path).c_str()), platform::S_OK);
        const std::u16string file = host::Utf16FromUtf8(dll->string());
        EXPECT_EQ(registrar.RunScriptFromResource(file.c_str(), platform::MAKEINTRESOURCEW(101), u"REGISTRY", true),
                  platform::S_OK);
        EXPECT_EQ(host::ExportRegistryText(), registered);
        // Running the same script with false must undo the registration and leave the registry
        // text exactly as it began.
        EXPECT_EQ(registrar.RunScriptFromResource(file.c_str(), platform::MAKEINTRESOURCEW(101), u"REGISTRY", false),
                  platform::S_OK);
        EXPECT_EQ(host::ExportRegistryText(), before);
    }
    module_test::ExpectNothingOpen();
}

}  // namespace
