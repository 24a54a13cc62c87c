// Tests of the host text functions: stepping, comparison, code-page conversion, number parsing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>

#include "platform/win_api.h"

namespace {

using namespace platform;

TEST(CharNextW, StepsOneCharacterAndStaysOnTheTerminator) {
    struct Case {
        const char16_t* text;
        std::ptrdiff_t step;
    } const cases[] = {
        {u"ab", 1},
        {u"", 0},
        {u"\U0001F600x", 2},       // a surrogate pair is one character
        {u"\xD83Dx", 1},           // a lone high surrogate is stepped over alone
        {u"\xDE00x", 1},           // so is a lone low surrogate
        {u"e\u0301", 1},           // combining marks may be stepped separately
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CharNextW(c.text) - c.text, c.step) << testing::PrintToString(std::u16string(c.text));
    }
    // A high surrogate just before the terminator must not carry the step past it.
    const char16_t loneAtEnd[] = {0xD83D, 0};
    EXPECT_EQ(CharNextW(loneAtEnd), loneAtEnd + 1);
    EXPECT_EQ(CharNextW(loneAtEnd + 1), loneAtEnd + 1);
}

TEST(lstrcmpiW, ComparesWholeStringsWithoutRegardToCase) {
    struct Case {
        const char16_t* a;
        const char16_t* b;
        int sign;
    } const cases[] = {
        {u"HKLM", u"hklm", 0},
        {u"ForceRemove", u"FORCEREMOVE", 0},
        {u"", u"", 0},
        {u"Val", u"Value", -1},     // a prefix never matches the longer string
        {u"Value", u"Val", 1},
        {u"a", u"b", -1},
        {u"B", u"a", 1},
        {u"\u00C9t\u00C9", u"\u00E9t\u00E9", 0},  // Latin-1 letters fold too
        {u"\u00D7", u"\u00F7", -1},              // multiplication and division signs are not a case pair
        {u"\u0178", u"\u00FF", 0},               // the registry's table makes the same pair one letter
        {u"[", u"{", -1},                         // punctuation next to the letters does not fold
    };
    for (const auto& c : cases) {
        const int result = lstrcmpiW(c.a, c.b);
        EXPECT_EQ((result > 0) - (result < 0), c.sign)
            << testing::PrintToString(std::u16string(c.a)) << " vs " << testing::PrintToString(std::u16string(c.b));
    }
}

struct Conversion {
    UINT codePage;
    std::string bytes;
    std::u16string units;
};

TEST(MultiByteToWideChar, ConvertsBytesOfTheCodePage) {
    const Conversion cases[] = {
        {CP_THREAD_ACP, "HKLM {\r\n}", u"HKLM {\r\n}"},
        {CP_THREAD_ACP, std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // NULs inside are converted
        {CP_ACP, "\x80\x85\x9F\xA0\xE9\xFF", u"\u20AC\u2026\u0178\u00A0\u00E9\u00FF"},
        {CP_ACP, "\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},  // undefined in the table
        {CP_UTF8, "\xC3\xA9\xF0\x9F\x98\x80", u"\u00E9\U0001F600"},
        {CP_UTF8, "a\xFF" "b", u"a\uFFFDb"},  // malformed bytes become the replacement character
    };
    for (const auto& c : cases) {
        const int count = static_cast<int>(c.bytes.size());
        EXPECT_EQ(MultiByteToWideChar(c.codePage, 0, c.bytes.data(), count, nullptr, 0),
                  static_cast<int>(c.units.size()));
        std::u16string out(c.units.size() + 2, u'#');
        const int written = MultiByteToWideChar(c.codePage, 0, c.bytes.data(), count, out.data(),
                                                static_cast<int>(out.size()));
        ASSERT_EQ(written, static_cast<int>(c.units.size()));
        EXPECT_EQ(out.substr(0, c.units.size()), c.units);
        EXPECT_EQ(out[c.units.size()], u'#');  // no terminator is written
    }
}

TEST(MultiByteToWideChar, CountOfMinusOneIncludesTheTerminator) {
    char16_t out[8];
    EXPECT_EQ(MultiByteToWideChar(CP_THREAD_ACP, 0, "abc", -1, out, 8), 4);
    EXPECT_EQ(std::u16string(out), u"abc");
}

TEST(MultiByteToWideChar, FailsWithTheLastErrorSet) {
    char16_t out[4];
    struct Case {
        UINT codePage;
        DWORD flags;
        const char* bytes;
        int count;
        char16_t* buffer;
        int units;
        DWORD error;
    } const cases[] = {
        {CP_THREAD_ACP, 0, "abc", 0, out, 4, ERROR_INVALID_PARAMETER},  // zero bytes
        {CP_THREAD_ACP, 0, nullptr, 3, out, 4, ERROR_INVALID_PARAMETER},
        {CP_THREAD_ACP, 0, "abc", -2, out, 4, ERROR_INVALID_PARAMETER},
        {CP_THREAD_ACP, 0, "abc", 3, nullptr, 4, ERROR_INVALID_PARAMETER},
        {CP_THREAD_ACP, 0, "abc", 3, out, -1, ERROR_INVALID_PARAMETER},
        {437, 0, "abc", 3, out, 4, ERROR_INVALID_PARAMETER},           // code page not modelled
        {CP_THREAD_ACP, 0, "abcde", 5, out, 4, ERROR_INSUFFICIENT_BUFFER},
        {CP_UTF8, 0, "abc\xC3\xA9", 5, out, 3, ERROR_INSUFFICIENT_BUFFER},
        {CP_THREAD_ACP, 8, "abc", 3, out, 4, 1004},                    // flags are refused
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(MultiByteToWideChar(c.codePage, c.flags, c.bytes, c.count, c.buffer, c.units), 0);
        EXPECT_EQ(GetLastError(), c.error) << "count " << c.count << " units " << c.units;
    }
}

TEST(VarUI4FromStr, ParsesDecimalWithSurroundingBlanks) {
    struct Case {
        const char16_t* text;
        HRESULT result;
        ULONG value;
    } const cases[] = {
        {u"42", S_OK, 42},
        {u" 42 ", S_OK, 42},
        {u"\t7", S_OK, 7},
        {u"0", S_OK, 0},
        {u"007", S_OK, 7},
        {u"+5", S_OK, 5},
        {u"4294967295", S_OK, 4294967295u},
        {u"4294967296", DISP_E_OVERFLOW, 0},
        {u"99999999999999999999999", DISP_E_OVERFLOW, 0},  // long enough to wrap a 64-bit accumulator
        {u"-1", DISP_E_OVERFLOW, 0},
        {u"FE", DISP_E_TYPEMISMATCH, 0},  // hexadecimal digits without a prefix are not a number
        {u"0x10", DISP_E_TYPEMISMATCH, 0},
        {u"four", DISP_E_TYPEMISMATCH, 0},
        {u"", DISP_E_TYPEMISMATCH, 0},
        {u"  ", DISP_E_TYPEMISMATCH, 0},
        {u"+", DISP_E_TYPEMISMATCH, 0},
        {u"1 2", DISP_E_TYPEMISMATCH, 0},
        {u"12a", DISP_E_TYPEMISMATCH, 0},
    };
    for (const auto& c : cases) {
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(VarUI4FromStr(c.text, 0, 0, &value), c.result) << testing::PrintToString(std::u16string(c.text));
        EXPECT_EQ(value, c.result == S_OK ? c.value : 0xDEADBEEF);  // untouched on failure
    }
    ULONG value = 0;
    EXPECT_EQ(VarUI4FromStr(nullptr, 0, 0, &value), E_INVALIDARG);
    EXPECT_EQ(VarUI4FromStr(u"1", 0, 0, nullptr), E_POINTER);
}

// An image may hand in a wide string at an odd address, which Windows reads and writes as any other
// (the sanitizer build ends the test on an unaligned access).
TEST(TextFunctions, TextAtAnOddAddressIsReadAndWrittenAsAnyOther) {
    alignas(8) unsigned char bytes[64] = {};
    const auto placed = [&bytes](std::size_t offset, std::u16string_view text) {
        std::memcpy(bytes + offset, text.data(), text.size() * sizeof(char16_t));
        return reinterpret_cast<char16_t*>(bytes + offset);
    };
    const char16_t* pair = placed(1, std::u16string_view(u"\U0001F600x", 4));
    EXPECT_EQ(CharNextW(pair), pair + 2);
    EXPECT_EQ(lstrcmpiW(placed(9, std::u16string_view(u"AbC", 4)), u"abc"), 0);
    ULONG value = 0;
    EXPECT_EQ(VarUI4FromStr(placed(17, std::u16string_view(u" 42 ", 5)), 0, 0, &value), S_OK);
    EXPECT_EQ(value, 42u);
    char16_t* out = reinterpret_cast<char16_t*>(bytes + 33);
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, out, 8), 2);
    const char16_t expected[] = {u'h', u'\u00E9'};
    EXPECT_EQ(std::memcmp(bytes + 33, expected, sizeof expected), 0);
}

}  // namespace
