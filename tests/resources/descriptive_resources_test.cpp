// Tests of the version block, the type library and the manifest, and of the set of resources the library
// carries with their language.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/resources/resource_test_support.h"
#include "typelib_build.h"

namespace {

using namespace resources_test;

// Reads the descriptive resources out of both libraries and checks them down to single fields. The
// version block is parsed into a tree of VersionNode, which the test then walks by key; the type
// library stays as raw bytes, and TypeLibrary follows offsets from its header through the segment
// directory. The manifest is compared with its source file, and the last test pins the complete
// list of resources. The test classes are parameterised by library, so the instantiations at the
// end are what make them run.
constexpr platform::WORD kEnglishUs = 1033;

// ---- Version block -----------------------------------------------------------------------------------
// One node of the version block: wLength, wValueLength, wType, key, value, children.
struct VersionNode {
    std::u16string key;
    platform::WORD type = 0;  // 1: the value is text
    Bytes value;
    std::vector<VersionNode> children;

    // Exact, case-sensitive match; returns null when there is none. The pointer leads into
    // `children`, so it is valid as long as this node lives and the vector does not change.
    const VersionNode* Child(std::u16string_view name) const {
        const auto found = std::find_if(children.begin(), children.end(),
                                        [&](const VersionNode& child) { return child.key == name; });
        return found == children.end() ? nullptr : &*found;
    }
    // Keeps the terminating NUL that the value holds, so expected strings must end with one as
    // well.
    std::u16string Text() const {
        std::u16string text;
        // The bound i + 1 leaves out an odd last byte, which would otherwise be read as half a
        // unit.
        for (std::size_t i = 0; i + 1 < value.size(); i += 2) text += static_cast<char16_t>(Word(value, i));
        return text;
    }
};

// Rounds up to a multiple of four: 6 becomes 8, and 8 stays 8. Offsets count from the start of the
// whole block, not of the node.
std::size_t AlignedToFour(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

// Parses the node at `offset`; nodes of the layout never reach past their parent's length.
VersionNode ParseVersionNode(const Bytes& block, std::size_t offset, std::size_t limit) {
    const std::size_t length = Word(block, offset);
    // A failed EXPECT does not stop the parse, so the end is also clamped to the parent's limit on
    // the next line.
    EXPECT_LE(offset + length, limit);
    const std::size_t end = std::min(offset + length, limit);
    VersionNode node;
    const std::size_t valueLength = Word(block, offset + 2);
    node.type = Word(block, offset + 4);
    std::size_t at = 0;
    // TextAt sets `at` to where the key ends; the value, or the first child if there is no value,
    // starts at the next multiple of four.
    node.key = TextAt(block, offset + 6, at);
    at = AlignedToFour(at);
    // A text value's length counts UTF-16 units, its terminating NUL included.
    const std::size_t valueBytes = node.type == 1 ? valueLength * 2 : valueLength;
    if (valueBytes != 0) {
        EXPECT_LE(at + valueBytes, end) << "value of a node overruns it";
        node.value.assign(block.begin() + static_cast<std::ptrdiff_t>(at),
                          block.begin() + static_cast<std::ptrdiff_t>(std::min(at + valueBytes, end)));
        at = AlignedToFour(at + valueBytes);
    }
    // Six bytes hold the three length and type words, the least that can be read as a child.
    while (at + 6 <= end) {
        node.children.push_back(ParseVersionNode(block, at, end));
        // A node's length leaves out the padding before its next sibling, hence the rounding. The
        // minimum of 6 keeps a child with length zero from holding the loop in place forever.
        at = AlignedToFour(at + std::max<std::size_t>(Word(block, at), 6));
    }
    return node;
}

class VersionBlock : public LibraryTest {};

TEST_P(VersionBlock, FixedPartStringsAndTranslation) {
    const auto block = ReadResource(platform::MAKEINTRESOURCEW(1), platform::RT_VERSION);
    ASSERT_TRUE(block.has_value());
    ASSERT_GE(block->size(), 6u);
    // The root's length has to cover the resource exactly, with no bytes left over behind it.
    EXPECT_EQ(Word(*block, 0), block->size());
    const VersionNode root = ParseVersionNode(*block, 0, block->size());
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");

    // VS_FIXEDFILEINFO, field by field.
    ASSERT_EQ(root.value.size(), 52u);
    // In stored order, 13 fields of four bytes make the 52 bytes checked above. Versions are
    // packed as two 16-bit halves: 0x00020003 is 2.3 and 0x0EE80000 is 3816.0, matching the string
    // 2.3.3816 further down.
    const std::pair<const char*, std::uint32_t> fixedFields[] = {
        {"signature", 0xFEEF04BD},  {"struct version", 0x00010000}, {"file version MS", 0x00020003},
        {"file version LS", 0x0EE80000}, {"product version MS", 0x00020003}, {"product version LS", 0x0EE80000},
        {"flags mask", 0x3F},       {"flags", 0},                   {"OS: VOS_NT_WINDOWS32", 0x40004},
        {"type: VFT_DLL", 2},       {"subtype", 0},                 {"date MS", 0},
        {"date LS", 0},
    };
    for (std::size_t i = 0; i < std::size(fixedFields); ++i) {
        EXPECT_EQ(Dword(root.value, 4 * i), fixedFields[i].second) << fixedFields[i].first;
    }

    ASSERT_EQ(root.children.size(), 2u);
    const VersionNode* strings = root.Child(u"StringFileInfo");
    ASSERT_NE(strings, nullptr);
    ASSERT_EQ(strings->children.size(), 1u);
    const VersionNode& table = strings->children[0];
    // Language and code page in hexadecimal: 0409 and 04B0, which is 1200. The translation pair at
    // the end of this test must name the same two, or readers of the block would look for a string
    // table that is not there.
    EXPECT_EQ(table.key, u"040904B0");
    const std::pair<std::u16string_view, std::u16string_view> expectedStrings[] = {
        {u"CompanyName", u"Tovan Networks"},
        {u"FileDescription", u"Vorlen Network Service Event Log Messages"},
        {u"FileVersion", u"2.3.3816"},
        {u"LegalCopyright", u"Copyright (C) 2026 Tovan Networks. All rights reserved."},
        {u"InternalName", u"VorlenEventLogMessages.dll"},
        {u"OriginalFilename", u"VorlenEventLogMessages.dll"},
        {u"ProductName", u"Vorlen Network Service Event Log Messages"},
        {u"ProductVersion", u"2.3.3816"},
    };
    // Fatal, because the loop indexes the children by the position in the expected list; it also
    // makes the order of the strings part of the check.
    ASSERT_EQ(table.children.size(), std::size(expectedStrings));
    for (std::size_t i = 0; i < std::size(expectedStrings); ++i) {
        const VersionNode& entry = table.children[i];
        EXPECT_EQ(entry.key, expectedStrings[i].first) << "entry " << i;
        EXPECT_EQ(entry.type, 1u);
        EXPECT_EQ(entry.Text(), std::u16string(expectedStrings[i].second) + u'\0') << "entry " << i;
    }

    const VersionNode* variables = root.Child(u"VarFileInfo");
    ASSERT_NE(variables, nullptr);
    const VersionNode* translation = variables->Child(u"Translation");
    ASSERT_NE(translation, nullptr);
    // Type 0 means binary, so the length of this value is in bytes: two words, four bytes.
    EXPECT_EQ(translation->type, 0u);
    ASSERT_EQ(translation->value.size(), 4u);
    EXPECT_EQ(Word(translation->value, 0), 0x0409u);
    EXPECT_EQ(Word(translation->value, 2), 1200u);
}

// ---- Type library --------------------------------------------------------------------------------------
// Header offsets and segment numbers of the binary type-library format.
constexpr std::size_t kHeaderBytes = 0x54;
constexpr std::size_t kTypeInfoCount = 0x20;
constexpr std::size_t kNameOffset = 0x38;
constexpr std::size_t kCustomDataOffset = 0x40;
constexpr std::size_t kGuidSegment = 5;
constexpr std::size_t kNameSegment = 7;
constexpr std::size_t kCustomDataSegment = 11;
constexpr std::size_t kCustomDataGuidSegment = 12;
// VT_BSTR, the variant type that marks a custom data value as text.
constexpr platform::WORD kVariantText = 8;

struct TypeLibrary {
    // A reference, not a copy: the resource bytes must outlive this object.
    const Bytes& bytes;

    // The directory follows the header and one 4-byte offset per type description. Records are 16
    // bytes and begin with the segment's file offset. With no type descriptions, the record of
    // segment 5 lies at 0x54 + 80 = 0xA4.
    std::size_t SegmentOffset(std::size_t segment) const {
        const std::size_t directory = kHeaderBytes + 4 * Dword(bytes, kTypeInfoCount);
        return Dword(bytes, directory + 16 * segment);
    }
    std::string Name() const {
        // A name has a 12-byte introduction whose byte 8 holds the length; the characters follow
        // without a terminator being relied on.
        const std::size_t intro = SegmentOffset(kNameSegment) + Dword(bytes, kNameOffset);
        const std::size_t length = bytes.at(intro + 8);
        return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(intro + 12),
                           bytes.begin() + static_cast<std::ptrdiff_t>(intro + 12 + length));
    }
    std::string GuidAt(std::size_t guidOffset) const {
        const std::size_t at = SegmentOffset(kGuidSegment) + guidOffset;
        return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + 16));
    }
    // The text-valued custom data of the library, by GUID (16 bytes as stored).
    std::map<std::string, std::string> CustomTexts() const {
        std::map<std::string, std::string> texts;
        // The entries form a linked list of 12-byte records: GUID offset, data offset, next entry,
        // with 0xFFFFFFFF as the end. The guard stops after 64 entries, so a list that loops back
        // on itself cannot hang the test.
        std::uint32_t entry = Dword(bytes, kCustomDataOffset);
        for (int guard = 0; entry != 0xFFFFFFFF && guard < 64; ++guard) {
            const std::size_t at = SegmentOffset(kCustomDataGuidSegment) + entry;
            const std::size_t data = SegmentOffset(kCustomDataSegment) + Dword(bytes, at + 4);
            if (Word(bytes, data) == kVariantText) {
                // The data holds a two-byte variant type, a four-byte length and then the
                // characters, which therefore start at byte 6.
                const std::size_t length = Dword(bytes, data + 2);
                texts[GuidAt(Dword(bytes, at))] = std::string(
                    bytes.begin() + static_cast<std::ptrdiff_t>(data + 6),
                    bytes.begin() + static_cast<std::ptrdiff_t>(data + 6 + length));
            }
            entry = Dword(bytes, at + 8);
        }
        return texts;
    }
};

// The GUID as the format stores it: three little-endian fields, then eight bytes.
std::string StoredGuid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::array<std::uint8_t, 8> d) {
    Bytes out;
    // Lowest byte first: 0xd654bdb4 is stored as b4 bd 54 d6. The last eight bytes have no byte
    // order and are copied as they are.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(a >> (8 * i)));
    for (const std::uint16_t w : {b, c}) out.insert(out.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8)});
    out.insert(out.end(), d.begin(), d.end());
    return std::string(out.begin(), out.end());
}

class TypeLibraryResource : public LibraryTest {};

TEST_P(TypeLibraryResource, HeaderNameAndBuildRecord) {
    const auto typelib = ReadResource(platform::MAKEINTRESOURCEW(1), u"TYPELIB");
    ASSERT_TRUE(typelib.has_value());
    // Makes sure that the header and a directory of 15 records, 84 + 240 bytes, are present before
    // fixed offsets are read.
    ASSERT_GT(typelib->size(), kHeaderBytes + 15 * 16);
    const Bytes& bytes = *typelib;
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MSFT");
    EXPECT_EQ(Dword(bytes, 0x04), 0x00010002u);
    EXPECT_EQ(Dword(bytes, 0x0C), kEnglishUs);
    // The target system is in the low four bits, so the mask drops the other flags kept in this
    // field.
    EXPECT_EQ(Dword(bytes, 0x14) & 0xF, 3u) << "64-bit Windows";
    EXPECT_EQ(Dword(bytes, 0x18), 0x00000001u) << "version 1.0: major in the low word";
    EXPECT_EQ(Dword(bytes, kTypeInfoCount), 0u) << "no type descriptions";

    const TypeLibrary library{bytes};
    EXPECT_EQ(library.Name(), "TovanEventLogMessagesLib");
    // The header gives the position of the library's own GUID relative to the GUID segment, not to
    // the file.
    EXPECT_EQ(library.GuidAt(Dword(bytes, 0x08)),
              StoredGuid(0xd654bdb4, 0x18de, 0x484d, {0xbb, 0x6a, 0x16, 0x20, 0x36, 0xdf, 0x42, 0xbe}));

    const auto texts = library.CustomTexts();
    const auto tool = texts.find(StoredGuid(0xed909332, 0x76d2, 0x4a1b, {0x9a, 0xf9, 0x41, 0x7f, 0x4b, 0x86, 0x3b, 0xcf}));
    ASSERT_NE(tool, texts.end());
    EXPECT_EQ(tool->second, VORLEN_TYPELIB_TOOL);
    const auto time = texts.find(StoredGuid(0x6ba9effc, 0xa0f3, 0x448d, {0x9f, 0xee, 0x66, 0xf1, 0xff, 0x47, 0xac, 0xae}));
    ASSERT_NE(time, texts.end());
    // The pattern demands a UTC time to the second for both libraries; the exact build time is
    // compared for the host library alone.
    EXPECT_TRUE(std::regex_match(time->second, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << time->second;
    if (GetParam() == Library::Host) {
        EXPECT_EQ(time->second, VORLEN_TYPELIB_BUILD_TIME);
    }
}

// ---- Manifest ------------------------------------------------------------------------------------------
class Manifest : public LibraryTest {};

TEST_P(Manifest, IsTheSourceAndRunsAsInvoker) {
    const auto manifest = ReadResource(platform::MAKEINTRESOURCEW(2), platform::RT_MANIFEST);
    ASSERT_TRUE(manifest.has_value());
    // Equality alone would follow any edit of the source file, so the checks below also pin the
    // declaration, the assembly element and the execution level.
    EXPECT_EQ(*manifest, ReadFileBytes(VORLEN_MANIFEST_FILE));
    const std::string text(manifest->begin(), manifest->end());
    EXPECT_TRUE(text.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\""));
    EXPECT_NE(text.find("<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"),
              std::string::npos);
    EXPECT_NE(text.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos);
    // A NUL would point to padding, a terminator or UTF-16 text in the resource.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), 0);
}

// ---- The whole set -------------------------------------------------------------------------------------
class ResourceSet : public LibraryTest {};

TEST_P(ResourceSet, FiveResourcesAllInEnglishUs) {
    // Must stay in sorted order, since the found list is sorted before comparing. Numeric
    // identifiers are written with `#`, which sorts before letters: 11 is the message table, 16
    // the version block and 24 the manifest.
    const std::vector<std::pair<std::u16string, std::u16string>> expected = {
        {u"#11", u"#1"}, {u"#16", u"#1"}, {u"#24", u"#2"}, {u"REGISTRY", u"#101"}, {u"TYPELIB", u"#1"}};
    std::vector<std::pair<std::u16string, std::u16string>> found;
    for (const host::ResourceInfo& resource : host::ListResources(module)) {
        found.emplace_back(resource.type, resource.name);
        EXPECT_EQ(resource.language, kEnglishUs) << host::Utf8FromUtf16(resource.type);
        EXPECT_GT(resource.size, 0u);
    }
    // Takes the enumeration order out of the comparison; a missing, additional or duplicate
    // resource still fails it.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, expected);
}

// A TEST_P runs nothing until its fixture is instantiated, so a new fixture in this group needs a
// line here too.
VORLEN_INSTANTIATE_FOR_BOTH_LIBRARIES(VersionBlock);
VORLEN_INSTANTIATE_FOR_BOTH_LIBRARIES(TypeLibraryResource);
VORLEN_INSTANTIATE_FOR_BOTH_LIBRARIES(Manifest);
VORLEN_INSTANTIATE_FOR_BOTH_LIBRARIES(ResourceSet);

}  // namespace
