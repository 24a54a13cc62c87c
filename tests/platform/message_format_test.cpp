// Tests of host message formatting from the message tables of the test images.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_files.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

using namespace platform;
using namespace platform_test;

// Formats messages stored in a PE and an ELF image and compares the text, the returned length, the
// terminator and, on failure, the error code. The fixture opens the image for each test and checks
// at the end that it is the only module open. Inserts are passed as an array of pointer-sized
// values, which is why the argument array flag is part of the common flags. The last test turns to
// an image without a message table and to a handle that is no module.
constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY;

class MessageTable : public testing::TestWithParam<Image> {
protected:
    // The destructor's body runs before image_ is destroyed, so the image still counts as open and
    // 1 is expected, not 0. A failed load would show up here as well.
    ~MessageTable() override { EXPECT_EQ(host::OpenModuleCount(), 1u); }  // only this test's image
    DataFile image_{host::Utf16FromUtf8(GetParam().path)};
};

TEST_P(MessageTable, FormatsMessagesWithInsertsAndEscapes) {
    ASSERT_NE(image_.get(), nullptr);
    const char16_t* const names[] = {u"A", u"B"};
    // Each string travels as an integer of pointer width; %1 takes the first entry and %2 the
    // second.
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(names[0]), reinterpret_cast<DWORD_PTR>(names[1])};
    // Language 0 and 0x409 must find the same text. When inserts are ignored, their marks come
    // through as plain text, but the percent sign and the line end come out as in the first row.
    struct Case {
        DWORD flags;
        DWORD id;
        DWORD language;
        std::u16string text;
    } const cases[] = {
        {kFromModule, 1, 0, u"Hello A, meet B: 100% done.\r\n"},
        {kFromModule, 1, 0x409, u"Hello A, meet B: 100% done.\r\n"},
        {kFromModule | FORMAT_MESSAGE_IGNORE_INSERTS, 1, 0, u"Hello %1, meet %2!s!: 100% done.\r\n"},
        {kFromModule, 2, 0, u"A\r\t"},                       // "%0" ends the text
        {kFromModule, 3, 0, u"Line one\r\nLine two\r\n"},
        {kFromModule | FORMAT_MESSAGE_MAX_WIDTH_MASK, 3, 0, u"Line one Line two "},  // stored breaks become blanks
        {kFromModule | FORMAT_MESSAGE_MAX_WIDTH_MASK, 1, 0, u"Hello A, meet B: 100% done.\r\n"},  // "%n" stays
        {kFromModule, 16, 0, u"caf\u00E9 A\r\n"},             // an ANSI entry
    };
    for (const auto& c : cases) {
        char16_t buffer[128];
        const DWORD length = FormatMessageW(c.flags, image_.get(), c.id, c.language, buffer, 128, arguments);
        EXPECT_EQ(std::u16string(buffer, length), c.text) << "id " << c.id << " error " << GetLastError();
        // The returned length does not count the terminator, which must follow directly after the
        // text.
        EXPECT_EQ(buffer[length], u'\0');
    }
}

TEST_P(MessageTable, FailsWithThePlatformsCodes) {
    ASSERT_NE(image_.get(), nullptr);
    const DWORD_PTR arguments[] = {reinterpret_cast<DWORD_PTR>(u"A"), reinterpret_cast<DWORD_PTR>(u"B")};
    // The test above finds ids 1 to 3 and 16, so 0, 4, 15 and 17 each lie one step outside a
    // stored range. The other rows use ids that exist, so the language, size, arguments or flags
    // must be the cause.
    struct Case {
        DWORD flags;
        DWORD id;
        DWORD language;
        DWORD size;
        const DWORD_PTR* arguments;
        DWORD error;
    } const cases[] = {
        {kFromModule, 0, 0, 128, arguments, ERROR_MR_MID_NOT_FOUND},
        {kFromModule, 4, 0, 128, arguments, ERROR_MR_MID_NOT_FOUND},   // between the blocks
        {kFromModule, 15, 0, 128, arguments, ERROR_MR_MID_NOT_FOUND},
        {kFromModule, 17, 0, 128, arguments, ERROR_MR_MID_NOT_FOUND},
        {kFromModule, 1, 0x407, 128, arguments, 1815},                 // no table in that language
        {kFromModule, 2, 0, 3, arguments, ERROR_INSUFFICIENT_BUFFER},  // "A\r\t" needs 4 units with the NUL
        {kFromModule, 1, 0, 128, nullptr, ERROR_INVALID_PARAMETER},    // inserts without arguments
        {FORMAT_MESSAGE_FROM_SYSTEM, 1, 0, 128, arguments, ERROR_INVALID_PARAMETER},
        {kFromModule | FORMAT_MESSAGE_FROM_STRING, 1, 0, 128, arguments, ERROR_INVALID_PARAMETER},
        {kFromModule | 0x0100, 1, 0, 128, arguments, ERROR_INVALID_PARAMETER},  // allocating the buffer
        {kFromModule | 80, 1, 0, 128, arguments, ERROR_INVALID_PARAMETER},      // wrapping at a width
    };
    for (const auto& c : cases) {
        char16_t buffer[128];
        SetLastError(0);
        EXPECT_EQ(FormatMessageW(c.flags, image_.get(), c.id, c.language, buffer, c.size, c.arguments), 0u);
        EXPECT_EQ(GetLastError(), c.error) << "id " << c.id << " flags " << c.flags;
    }
    char16_t buffer[4];
    EXPECT_EQ(FormatMessageW(kFromModule, image_.get(), 2, 0, buffer, 4, arguments), 3u);  // exactly fits
}

// Runs each test of the fixture once per image, with PE or ELF in the test's name.
INSTANTIATE_TEST_SUITE_P(Images, MessageTable, testing::ValuesIn(kResourceImages), ImageName);

TEST(FormatMessageW, NeedsAModuleWithAMessageTable) {
    const DataFile plain(host::Utf16FromUtf8(VORLEN_FIXTURE_PLAIN_DLL));
    ASSERT_NE(plain.get(), nullptr);
    char16_t buffer[16];
    SetLastError(0);
    // Ignoring inserts makes the null argument array acceptable, so the missing message table is
    // the only thing left to fail on.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, plain.get(), 1, 0, buffer, 16,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
    // The address of a local variable is no module handle. It has its own error code, so the code
    // left by the call before cannot satisfy the check.
    int notAModule = 0;
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, &notAModule, 1, 0, buffer, 16,
                             nullptr),
              0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
