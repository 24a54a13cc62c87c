// Tests of the message table: its exact bytes and layout, and the platform's message formatting from it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tests/resources/resource_test_support.h"

namespace {

using namespace resources_test;

// Checks the message table resource twice in each library: as raw bytes, and through the
// platform's formatter. Two constant tables describe the expected content, one entry by entry and
// one block by block; the golden builder serialises both into a byte image. The layout test
// compares that image with the resource, then walks the resource by its own offsets and lengths.
// The formatting test looks messages up by identifier and language and expects an error for
// identifiers outside the blocks.
struct CatalogueEntry {
    platform::DWORD id;
    std::u16string_view text;  // stored followed by CR LF NUL
    std::size_t length;        // of the whole entry, header and padding included
};

// The catalogue as the event viewer must find it.
constexpr CatalogueEntry kCatalogue[] = {
    {0, u"%1", 16},
    {1, u"Service State Event", 48},
    {2, u"Configuration Files", 48},
    {3, u"Static LIB Event", 44},
    {16, u"%1", 16},
    {17, u"%1", 16},
    {18, u"%1", 16},
    {19, u"%1", 16},
    {20, u"%1", 16},
};

// A run of consecutive identifiers, both ends included, whose entries lie back to back from
// firstEntryOffset, counted from the start of the resource.
struct BlockLayout {
    platform::DWORD lowId;
    platform::DWORD highId;
    platform::DWORD firstEntryOffset;
};

// The first offset is the 4-byte block count plus two 12-byte block headers: 4 + 24 = 28. The
// first block's entries take 16 + 48 + 48 + 44 = 156 bytes, so the second starts at 28 + 156 =
// 184.
constexpr BlockLayout kBlocks[] = {{0, 3, 28}, {16, 20, 184}};
// The second block adds five entries of 16 bytes: 184 + 80 = 264.
constexpr std::size_t kTableBytes = 264;

// Appends the low 16 bits, low byte first; higher bits are dropped. 264 (0x0108) becomes 08 01.
void AppendWord(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void AppendDword(Bytes& out, std::uint32_t value) {
    AppendWord(out, value & 0xFFFF);
    AppendWord(out, value >> 16);
}

// The expected resource, written out from the two tables above.
Bytes GoldenMessageTable() {
    Bytes out;
    AppendDword(out, static_cast<std::uint32_t>(std::size(kBlocks)));
    for (const auto& block : kBlocks) {
        AppendDword(out, block.lowId);
        AppendDword(out, block.highId);
        AppendDword(out, block.firstEntryOffset);
    }
    for (const auto& entry : kCatalogue) {
        const std::size_t start = out.size();
        AppendWord(out, static_cast<std::uint32_t>(entry.length));
        AppendWord(out, 1);  // UTF-16 text
        for (const char16_t unit : entry.text) AppendWord(out, unit);
        for (const char16_t unit : std::u16string_view(u"\r\n")) AppendWord(out, unit);
        // The length counts from the entry's header, hence the saved start. For "%1", 4 header
        // bytes and 8 text bytes make 12, and growing to 16 adds two zero bytes for the NUL and
        // two of padding. A length too small for its text would cut the entry short.
        out.resize(start + entry.length, 0);  // the NUL unit and the padding
    }
    return out;
}

class MessageTable : public LibraryTest {};

TEST_P(MessageTable, BytesMatchTheCatalogueLayout) {
    const auto table = ReadResource(platform::MAKEINTRESOURCEW(1), platform::RT_MESSAGETABLE);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->size(), kTableBytes);
    const Bytes golden = GoldenMessageTable();
    ASSERT_EQ(golden.size(), kTableBytes);  // the tables above agree with each other
    EXPECT_EQ(*table, golden);

    // Walk the blocks as a reader of the platform's layout does.
    ASSERT_EQ(Dword(*table, 0), std::size(kBlocks));
    // Runs on across blocks, so kCatalogue must list its entries in block order, with one for each
    // identifier the blocks span.
    std::size_t catalogueIndex = 0;
    for (std::size_t b = 0; b < std::size(kBlocks); ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        // Block headers follow the 4-byte count, 12 bytes apart: block 1 has its fields at 16, 20
        // and 24.
        EXPECT_EQ(Dword(*table, 4 + 12 * b), kBlocks[b].lowId);
        EXPECT_EQ(Dword(*table, 8 + 12 * b), kBlocks[b].highId);
        std::size_t at = Dword(*table, 12 + 12 * b);
        EXPECT_EQ(at, kBlocks[b].firstEntryOffset);
        for (platform::DWORD id = kBlocks[b].lowId; id <= kBlocks[b].highId; ++id, ++catalogueIndex) {
            const CatalogueEntry& expected = kCatalogue[catalogueIndex];
            SCOPED_TRACE("id " + std::to_string(id));
            ASSERT_EQ(id, expected.id);
            const std::size_t length = Word(*table, at);
            EXPECT_EQ(length, expected.length);
            EXPECT_EQ(length % 4, 0u);
            EXPECT_EQ(Word(*table, at + 2), 1u);
            std::size_t textEnd = 0;
            EXPECT_EQ(TextAt(*table, at + 4, textEnd), std::u16string(expected.text) + u"\r\n");
            // The text with its NUL must end inside its own entry: identifier 3 uses 4 + 38 = 42
            // of its 44 bytes.
            EXPECT_LE(textEnd, at + length);
            at += length;
        }
    }
    EXPECT_EQ(catalogueIndex, std::size(kCatalogue));
}

TEST_P(MessageTable, FormatsMessagesAndFindsNoOthers) {
    constexpr platform::DWORD kLanguageNeutral = 0;
    constexpr platform::DWORD kEnglishUs = 1033;
    struct Row {
        platform::DWORD id;
        platform::DWORD language;
        const char16_t* insert;  // the first insertion string, or null for none
        std::u16string_view text;
        platform::DWORD error;  // when no message is found
    };
    const Row rows[] = {
        {2, kLanguageNeutral, nullptr, u"Configuration Files\r\n", 0},
        {2, kEnglishUs, nullptr, u"Configuration Files\r\n", 0},
        {1, kLanguageNeutral, nullptr, u"Service State Event\r\n", 0},
        {3, kLanguageNeutral, nullptr, u"Static LIB Event\r\n", 0},
        {0, kLanguageNeutral, u"message zero", u"message zero\r\n", 0},
        {16, kEnglishUs, u"first", u"first\r\n", 0},
        {18, kLanguageNeutral, u"Service stopped: 'a b' 100%", u"Service stopped: 'a b' 100%\r\n", 0},
        {20, kLanguageNeutral, u"", u"\r\n", 0},  // an empty insertion string leaves the line end alone
        // The gaps between and after the blocks.
        {4, kLanguageNeutral, u"x", u"", platform::ERROR_MR_MID_NOT_FOUND},
        {15, kLanguageNeutral, u"x", u"", platform::ERROR_MR_MID_NOT_FOUND},
        {21, kLanguageNeutral, u"x", u"", platform::ERROR_MR_MID_NOT_FOUND},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("id " + std::to_string(row.id) + ", language " + std::to_string(row.language));
        // With FORMAT_MESSAGE_ARGUMENT_ARRAY the platform takes insertion strings as an array of
        // pointer-sized integers, so the pointer is cast; "%1" reads element 0.
        const platform::DWORD_PTR arguments[] = {reinterpret_cast<platform::DWORD_PTR>(row.insert)};
        char16_t buffer[256] = {};
        // Clears any earlier error, so the code checked below comes from this call.
        platform::SetLastError(0);
        const platform::DWORD units = platform::FormatMessageW(
            platform::FORMAT_MESSAGE_FROM_HMODULE | platform::FORMAT_MESSAGE_ARGUMENT_ARRAY, module, row.id,
            row.language, buffer, static_cast<platform::DWORD>(std::size(buffer)),
            row.insert != nullptr ? arguments : nullptr);
        if (row.error != 0) {
            EXPECT_EQ(units, 0u);
            EXPECT_EQ(platform::GetLastError(), row.error);
        } else {
            // The returned count leaves out the NUL, so the view covers just the formatted text.
            EXPECT_EQ(std::u16string_view(buffer, units), row.text);
        }
    }
}

VORLEN_INSTANTIATE_FOR_BOTH_LIBRARIES(MessageTable);

}  // namespace
