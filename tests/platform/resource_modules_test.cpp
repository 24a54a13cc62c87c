// Tests of the host data-file modules: resource lookup in PE and ELF images, load errors, and files
// that are not images or are damaged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "image_files.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

using namespace platform;
using namespace platform_test;

// Turns an integer identifier into the pointer-typed form that FindResourceW accepts, so one
// LPCWSTR column of a case table can hold both integers and strings. The result carries a number
// and points at no text, so it must not be read or printed as a string.
LPCWSTR Id(WORD id) { return MAKEINTRESOURCEW(id); }

// Bytes the resource reader looks at: the headers at the start, the ELF section table at the end,
// and the resource data around the message table (the code in between is skipped to keep the sweep short).
bool InHeadersOrResources(const std::vector<char>& image, std::size_t at) {
    // The pattern contains zero bytes, so the search below is given its length of 16 explicitly.
    // That length also leaves out the terminating zero the literal adds.
    static const char kMessageTableStart[] = "\2\0\0\0\1\0\0\0\3\0\0\0\x1C\0\0\0";
    const auto table = std::search(image.begin(), image.end(), kMessageTableStart, kMessageTableStart + 16);
    // If the pattern does not occur, this equals the image size, and the window around it falls
    // inside the last 2048 bytes that are kept anyway.
    const auto tableAt = static_cast<std::size_t>(table - image.begin());
    // The lower bound adds 1024 to `at` instead of subtracting it from `tableAt`, which would wrap
    // for a table near the start. With a table at 5000, offsets 3976 to 6023 are kept. `at` must
    // lie within the image, or the subtraction from the size would wrap.
    return at < 1024 || image.size() - at <= 2048 || (at + 1024 >= tableAt && at < tableAt + 1024);
}

// Opens a possibly damaged image and reads every byte of every resource it still finds.
void TouchEveryResource(const std::u16string& path, std::size_t damagedAt) {
    const DataFile image(path, LOAD_LIBRARY_AS_DATAFILE);
    if (image.get() == nullptr) {
        // A fatal failure here leaves only this helper. The caller's sweep goes on, so the damaged
        // offset is printed to tell the failures apart.
        ASSERT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << damagedAt;
        return;
    }
    for (const auto& info : host::ListResources(image.get())) {
        const HRSRC resource = FindResourceW(image.get(), info.name.c_str(), info.type.c_str());
        if (resource == nullptr) continue;  // a damaged name may now read like "#digits"
        // Reading through a volatile pointer keeps the compiler from dropping reads whose values
        // are unused. Each byte is really fetched, so a size reaching outside the mapped data can
        // show up as a fault.
        const auto* bytes = static_cast<const volatile unsigned char*>(LockResource(LoadResource(image.get(), resource)));
        for (DWORD i = 0; i < SizeofResource(image.get(), resource); ++i) (void)bytes[i];
    }
}

// Runs each of its tests once for every entry of kResourceImages, so all the formats are held to
// the same expectations.
class ResourceImage : public testing::TestWithParam<Image> {
protected:
    // Runs after the test body has returned and its locals are destroyed, so a count above zero
    // means that a module opened by the test was never freed.
    void TearDown() override { EXPECT_EQ(host::OpenModuleCount(), 0u); }
    std::u16string path() const { return host::Utf16FromUtf8(GetParam().path); }
};

TEST_P(ResourceImage, FindsResourcesByIntegerAndStringIdentifiers) {
    const DataFile image(path());
    ASSERT_NE(image.get(), nullptr) << GetLastError();
    struct Case {
        LPCWSTR name;
        LPCWSTR type;
        std::string data;
    } const cases[] = {
        {Id(101), u"REGISTRY", "HKLM\r\n{\r\n}\r\n"},
        {u"#101", u"registry", "HKLM\r\n{\r\n}\r\n"},   // "#" and digits name an integer; types ignore case
        {u"greeting", u"TextData", "hallo"},            // the first language stored
        {Id(7), Id(10), std::string("\1\0\2\0\3\0", 6)},
        {u"#7", u"#10", std::string("\1\0\2\0\3\0", 6)},
    };
    for (const auto& c : cases) {
        const HRSRC resource = FindResourceW(image.get(), c.name, c.type);
        ASSERT_NE(resource, nullptr) << GetLastError();
        const HGLOBAL loaded = LoadResource(image.get(), resource);
        ASSERT_NE(loaded, nullptr);
        const DWORD size = SizeofResource(image.get(), resource);
        // The string is built from the pointer and the reported size, because some of the data
        // contains zero bytes. The comparison therefore checks the size as well as the content.
        EXPECT_EQ(std::string(static_cast<const char*>(LockResource(loaded)), size), c.data);
    }
}

TEST_P(ResourceImage, ReportsWhatIsMissing) {
    const DataFile image(path());
    ASSERT_NE(image.get(), nullptr);
    struct Case {
        LPCWSTR name;
        LPCWSTR type;
        DWORD error;
    } const cases[] = {
        {Id(101), u"NOPE", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {Id(1), Id(12), ERROR_RESOURCE_TYPE_NOT_FOUND},
        {Id(102), u"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},
        {u"101", u"REGISTRY", ERROR_RESOURCE_NAME_NOT_FOUND},  // without "#" it is a string name
        {u"GREETINGS", u"TEXTDATA", ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const auto& c : cases) {
        // Clears the code left by the previous row, so the value checked below can only come from
        // this lookup.
        SetLastError(0);
        EXPECT_EQ(FindResourceW(image.get(), c.name, c.type), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_P(ResourceImage, ListsEveryResourceWithItsLanguage) {
    const DataFile image(path());
    ASSERT_NE(image.get(), nullptr);
    using Row = std::tuple<std::u16string, std::u16string, WORD, DWORD>;
    // Rows sort by type, then name, language and size, with strings compared unit by unit. The
    // expected rows must be written in that same order: "#10" before "#11", and language 0x407
    // before 0x409.
    std::vector<Row> listed;
    for (const auto& info : host::ListResources(image.get())) listed.emplace_back(info.type, info.name, info.language, info.size);
    std::sort(listed.begin(), listed.end());  // PE directories are sorted, .res records keep file order
    const std::vector<Row> expected = {
        {u"#10", u"#7", 0x409, 6},
        {u"#11", u"#1", 0x409, 204},
        {u"REGISTRY", u"#101", 0x409, 12},
        {u"TEXTDATA", u"GREETING", 0x407, 5},
        {u"TEXTDATA", u"GREETING", 0x409, 5},
    };
    EXPECT_EQ(listed, expected);
}

TEST_P(ResourceImage, OpensWithEveryDataFileFlagCombination) {
    for (const DWORD flags : {LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE, LOAD_LIBRARY_AS_IMAGE_RESOURCE,
                              LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE,
                              LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE}) {
        const DataFile image(path(), flags);
        EXPECT_NE(image.get(), nullptr) << flags;
        // Exactly one open module on every pass also shows that the image of the previous pass was
        // released at the end of its scope.
        EXPECT_EQ(host::OpenModuleCount(), 1u);
    }
}

TEST_P(ResourceImage, SurvivesTruncationAndCorruption) {
    const auto original = ReadBytes(GetParam().path);
    ASSERT_FALSE(original.empty());
    const ScratchFolder folder;
    // Every cut loses the section table or resource data that the headers point to.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{63}, std::size_t{64},
                                  original.size() / 2}) {
        // Writes the first `cut` bytes as a file of their own. A cut of 0 gives an empty file, and
        // the last one keeps half of the image.
        const auto file = folder.Write("cut", std::vector<char>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(cut)));
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(Wide(file).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << cut;
        EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << cut;
    }
    // A damaged byte anywhere either still opens or fails as a bad image, and never reads outside the file.
    const auto file = folder.Write("damaged", original);
    // Opening for both reading and writing keeps the existing contents; output mode alone would
    // empty the file.
    std::fstream damaged(file, std::ios::binary | std::ios::in | std::ios::out);
    for (std::size_t at = 0; at < original.size(); ++at) {
        if (!InHeadersOrResources(original, at)) continue;
        const auto offset = static_cast<std::streamoff>(at);
        // Inverting all the bits guarantees that the byte changes, whatever it was: 0x4D becomes
        // 0xB2. The flush is needed because the load opens the file separately and would not see a
        // byte still held in the stream's buffer.
        damaged.seekp(offset).put(static_cast<char>(~original[at])).flush();
        TouchEveryResource(Wide(file), at);
        // Puts the byte back before the next offset, so each load sees exactly one damaged byte.
        damaged.seekp(offset).put(original[at]).flush();
    }
}

INSTANTIATE_TEST_SUITE_P(Images, ResourceImage, testing::ValuesIn(kResourceImages), ImageName);

class DataFileLoad : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(host::OpenModuleCount(), 0u); }
};

TEST_F(DataFileLoad, ImagesWithoutResourcesOpen) {
    for (const char* path : {VORLEN_FIXTURE_PLAIN_DLL, VORLEN_PLATFORM_LIBRARY}) {
        const DataFile image(host::Utf16FromUtf8(path));
        ASSERT_NE(image.get(), nullptr) << path;
        SetLastError(0);
        EXPECT_EQ(FindResourceW(image.get(), Id(101), u"REGISTRY"), nullptr);
        // An image with no resources at all gives a different code from one that has resources but
        // lacks the requested type.
        EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND) << path;
        EXPECT_TRUE(host::ListResources(image.get()).empty());
    }
}

// The PE fixture's headers rewritten by hand, an independent reading of the format: `machine` in the
// COFF header and, for `pe32`, the optional header made a PE32 one (a 4-byte base, BaseOfData, 4-byte
// stack and heap sizes: 16 bytes shorter) with the section table moved up after it.
std::vector<char> Rewritten(std::vector<char> file, std::uint16_t machine, bool pe32) {
    // Reads `size` bytes as a little-endian number, starting from the highest byte: 0x0B 0x02
    // gives 0x020B. The cast to unsigned char stops a byte of 0x80 or more from being
    // sign-extended over the bytes already gathered. It reads from `file`, so the old layout stays
    // readable while `out` is being changed.
    const auto at = [&](std::size_t offset, std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = size; i-- > 0;) value = value << 8 | static_cast<unsigned char>(file[offset + i]);
        return value;
    };
    // Stores the low `size` bytes of the value, lowest first; higher bytes are dropped, so the
    // value has to fit.
    const auto put = [&](std::vector<char>& into, std::size_t offset, std::uint64_t value, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) into[offset + i] = static_cast<char>(value >> 8 * i);
    };
    // Offset 0x3C holds the file position of the PE signature, and the COFF header follows its 4
    // bytes. The optional header begins 20 bytes after that.
    const std::size_t coff = at(0x3C, 4) + 4;
    const std::size_t optional = coff + 20;
    put(file, coff, machine, 2);
    if (!pe32) return file;
    const std::size_t optionalSize = at(coff + 16, 2);
    const std::size_t tableSize = 40 * at(coff + 2, 2);
    std::vector<char> out = file;
    // Clears the old optional header and section table together, so that the 16 bytes freed by the
    // move and the new BaseOfData field hold zeros and not remains of the old layout.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(optional),
              out.begin() + static_cast<std::ptrdiff_t>(optional + optionalSize + tableSize), '\0');
    // The first 24 bytes have the same layout in both forms; only the magic number among them
    // differs, and it is overwritten next.
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(optional), 24, out.begin() + static_cast<std::ptrdiff_t>(optional));
    put(out, optional, 0x10B, 2);
    put(out, optional + 28, at(optional + 24, 8), 4);  // the base, which fits in 32 bits here
    std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(optional + 32), 40, out.begin() + static_cast<std::ptrdiff_t>(optional + 32));
    // Four 8-byte values at 72, 80, 88 and 96 become 4-byte values at 72, 76, 80 and 84. This is
    // where the rest of the 16 bytes is saved.
    for (std::size_t i = 0; i < 4; ++i) put(out, optional + 72 + 4 * i, at(optional + 72 + 8 * i, 8), 4);
    // Everything from offset 104 on, the section table included, moves down to 88. The sections'
    // data stays where it was, so the file offsets in the section headers remain right.
    std::copy(file.begin() + static_cast<std::ptrdiff_t>(optional + 104),
              file.begin() + static_cast<std::ptrdiff_t>(optional + optionalSize + tableSize),
              out.begin() + static_cast<std::ptrdiff_t>(optional + 88));
    // Readers find the section table by adding this size to the start of the optional header, so
    // it has to shrink with the move, for example from 240 to 224.
    put(out, coff + 16, optionalSize - 16, 2);
    return out;
}

// A data-file load never runs the image, so it reads the resources of any machine's image, 32-bit too.
TEST_F(DataFileLoad, ReadsTheResourcesOfImagesForOtherMachinesAnd32BitImages) {
    const ScratchFolder folder;
    const auto original = ReadBytes(VORLEN_FIXTURE_DLL);
    const DataFile reference(host::Utf16FromUtf8(VORLEN_FIXTURE_DLL));
    ASSERT_NE(reference.get(), nullptr);
    // The untouched fixture supplies the expected list, so the rewritten copies are compared with
    // what the same reader finds in the original.
    const auto expected = host::ListResources(reference.get());
    ASSERT_FALSE(expected.empty());
    struct Case {
        const char* what;
        std::uint16_t machine;
        bool pe32;
    } const cases[] = {{"arm64", 0xAA64, false}, {"x86 pe32", 0x014C, true}, {"unknown machine pe32", 0x1234, true}};
    for (const auto& c : cases) {
        const DataFile image(Wide(folder.Write(c.what, Rewritten(original, c.machine, c.pe32))));
        ASSERT_NE(image.get(), nullptr) << c.what << ": " << GetLastError();
        const auto found = host::ListResources(image.get());
        ASSERT_EQ(found.size(), expected.size()) << c.what;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].type, expected[i].type) << c.what;
            EXPECT_EQ(found[i].name, expected[i].name) << c.what;
            EXPECT_EQ(found[i].size, expected[i].size) << c.what;
        }
        const HRSRC resource = FindResourceW(image.get(), Id(101), u"REGISTRY");
        EXPECT_NE(resource, nullptr) << c.what;
    }
}

TEST_F(DataFileLoad, FailsWithThePlatformsCodes) {
    const ScratchFolder folder;
    const auto garbage = folder.Write("garbage.dll", std::vector<char>(256, 'x'));
    const auto empty = folder.Write("empty.dll", {});
    const auto mzOnly = folder.Write("mz.dll", {'M', 'Z'});
    const std::u16string fixture = host::Utf16FromUtf8(VORLEN_FIXTURE_DLL);
    struct Case {
        std::u16string path;
        DWORD flags;
        DWORD error;
    } const cases[] = {
        {Wide(folder.Path() / "missing.dll"), LOAD_LIBRARY_AS_DATAFILE, ERROR_FILE_NOT_FOUND},
        {Wide(folder.Path() / "missing" / "x.dll"), LOAD_LIBRARY_AS_DATAFILE, ERROR_PATH_NOT_FOUND},
        {Wide(folder.Path()), LOAD_LIBRARY_AS_DATAFILE, ERROR_ACCESS_DENIED},  // a folder
        {Wide(garbage), LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
        {Wide(empty), LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
        {Wide(mzOnly), LOAD_LIBRARY_AS_DATAFILE, ERROR_BAD_EXE_FORMAT},
        {fixture, 0, ERROR_INVALID_PARAMETER},  // the host never runs code from an image
        {fixture, DONT_RESOLVE_DLL_REFERENCES, ERROR_INVALID_PARAMETER},
        {fixture, LOAD_LIBRARY_AS_DATAFILE | DONT_RESOLVE_DLL_REFERENCES, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(c.path.c_str(), nullptr, c.flags), nullptr);
        EXPECT_EQ(GetLastError(), c.error) << host::Utf8FromUtf16(c.path);
    }
    SetLastError(0);
    // A null path is kept out of the table because the rows hold their paths as strings.
    EXPECT_EQ(LoadLibraryExW(nullptr, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(DataFileLoad, HandlesAreCheckedAndFreedOnce) {
    const HMODULE module = LoadLibraryExW(host::Utf16FromUtf8(VORLEN_FIXTURE_DLL).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    const HMODULE second = LoadLibraryExW(host::Utf16FromUtf8(VORLEN_FIXTURE_DLL).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Loading the same file twice gives two separate handles, each counted and each needing its
    // own FreeLibrary.
    EXPECT_NE(second, module);
    EXPECT_EQ(host::OpenModuleCount(), 2u);
    const HRSRC resource = FindResourceW(module, Id(101), u"REGISTRY");
    ASSERT_NE(resource, nullptr);
    SetLastError(0);
    EXPECT_EQ(LoadResource(second, resource), nullptr);  // the resource belongs to the other module
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(FreeLibrary(second), TRUE);
    EXPECT_EQ(FreeLibrary(module), TRUE);
    SetLastError(0);
    // The handle was valid a moment ago, so this shows that freeing removes it from the modules
    // the host accepts.
    EXPECT_EQ(FreeLibrary(module), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FindResourceW(module, Id(101), u"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
