// Hostile input: nesting far past the bound, tokens and placeholders at and past their limits, texts of
// millions of units, and registry files with every kind of malformed line. Each gets a clear result,
// leaves no handle or allocation behind, and a refusal changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "engine/registrar/registrar.h"
#include "engine/runner/script_runner.h"
#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/reliability/reliability_support.h"

namespace reliability {
namespace {

using platform::DISP_E_EXCEPTION;
using platform::E_FAIL;
using platform::HRESULT;
using platform::S_OK;

// Feeds oversized and malformed text to the script runner and the registry importer, then compares
// the registry, as exported text, with what must be there. The script tests build tables of rows,
// and RunRows takes each row down one path: load a starting registry, run the script in a
// registrar of its own, check the result code, open handles, live allocations and export. The
// import test calls host::ImportRegistryText directly and reloads a populated registry before each
// attempt, so no attempt builds on another. The registry is state shared by the whole process, so
// the load has to precede whatever is measured.
const HRESULT kInvalidParameter = platform::HResultFromWin32(platform::ERROR_INVALID_PARAMETER);

// Reserves the full size first, so that a million appends do not keep reallocating the string.
std::u16string Repeat(const std::u16string& piece, std::size_t times) {
    std::u16string text;
    text.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// The default unit is `x`, which is why expected texts below spell long names and strings as
// std::string(4094, 'x').
std::u16string Units(std::size_t count, char16_t unit = u'x') { return std::u16string(count, unit); }

// A script run, with what it must return and leave.
struct ScriptRow {
    const char* what;
    // Registry file text without the header line, in the form LoadRegistry takes; `after` has the
    // same form.
    std::string before;
    std::u16string script;
    bool registerMode;
    HRESULT result;
    std::string after;  // "=": the registry as it was before
};

// An ASSERT that fails in here returns from RunRows alone: the remaining rows are skipped, but the
// calling test goes on.
void RunRows(const std::vector<ScriptRow>& rows) {
    for (const ScriptRow& row : rows) {
        // Worked out before the load, so that LoadRegistry is the last thing to set up the
        // registry ahead of the run.
        const std::string expected = Canonical(row.after == "=" ? row.before : row.after);
        LoadRegistry(row.before);
        // Taken after the load, so what loading itself may keep allocated is part of the baseline
        // and does not count as a leak of the run.
        const std::size_t liveBefore = host::LiveTaskAllocations();
        // Starts at a code that no row expects.
        HRESULT hr = platform::E_UNEXPECTED;
        {
            // The inner scope destroys the registrar before the counts are read; anything it holds
            // until its destructor would otherwise be counted as left behind.
            CRegObject registrar;
            ASSERT_EQ(registrar.AddSubstitution(u"Module_Raw", u"C:\\x.dll"), S_OK);
            // A name of 31 units, the longest the placeholder test expects to work. It is
            // registered in upper case while the scripts write it in lower case, so those rows
            // also need the lookup to ignore case.
            ASSERT_EQ(registrar.AddSubstitution(Units(31, u'P').c_str(), u"p"), S_OK);
            hr = registrar.RunScriptText(row.script.c_str(), row.registerMode);
        }
        const std::string after = host::ExportRegistryText();
        // Compared as hexadecimal text so that a mismatch prints as 0x8002... codes and not as
        // negative decimals.
        EXPECT_EQ(Hex(hr), Hex(row.result)) << row.what;
        EXPECT_EQ(host::OpenHandleCount(), 0u) << row.what;
        EXPECT_EQ(host::LiveTaskAllocations(), liveBefore) << row.what;
        EXPECT_EQ(after, expected) << row.what << "\nACTUAL:\n" << after << "EXPECTED:\n" << expected;
    }
}

class HostileInput : public test_support::FreshRegistryTest<> {};

TEST_F(HostileInput, NestingFarPastTheBoundFailsCleanly) {
    const std::string kept = "[HKEY_CURRENT_USER\\Kept]\n\"v\"=\"1\"\n";
    // Braces standing as key names: every `{` is read as a key entry whose own block opens at the next.
    const std::u16string braces = u"HKCU { " + Repeat(u"{ ", 1'000'000);
    // The key path that registering must leave: one component named `{` for each permitted level.
    // With a bound of 3 it would read [HKEY_CURRENT_USER\{\{\{].
    std::string bracesMade = "[HKEY_CURRENT_USER";
    for (int level = 1; level <= kMaxBlockDepth; ++level) bracesMade += "\\{";
    bracesMade += "]\n";
    // Opening and closing braces balance here, 200,001 of each, so depth is the one reason to
    // refuse this text; the brace text above never closes its blocks.
    const std::u16string chain = u"HKCU { " + Repeat(u"k { ", 200'000) + Repeat(u"} ", 200'000) + u"}";
    std::string chainMade = "[HKEY_CURRENT_USER";
    for (int level = 1; level <= kMaxBlockDepth; ++level) chainMade += "\\k";
    chainMade += "]\n";
    // The last row starts from what the register row before it must leave, and expects the
    // unregister run to fail without removing any of it.
    RunRows({
        // The keys made above the too-deep block stay: the unregister pass stops at that block too.
        {"a million braces, register", kept, braces, true, DISP_E_EXCEPTION, kept + bracesMade},
        {"a million braces, unregister", kept, braces, false, DISP_E_EXCEPTION, "="},
        {"200000 nested keys, register", kept, chain, true, DISP_E_EXCEPTION, kept + chainMade},
        {"200000 nested keys, unregister of what registering left", kept + chainMade, chain, false,
         DISP_E_EXCEPTION, "="},
    });
}

TEST_F(HostileInput, TokensAtAndPastTheirLimit) {
    // 4094 units is the longest token that is read; one more makes the script malformed, whichever
    // part of the entry the token stands in.
    const std::u16string longest = Units(4094);
    const std::u16string tooLong = Units(4095);
    const std::string made = "[HKEY_CURRENT_USER\\K]\n";
    // In the rows, `key` means that K alone is left because its value was refused, and `made` is
    // the prefix for K together with a value.
    const std::string& key = made;
    // The 4094 nines fit as a token and fail later, on conversion. That script is well formed, so
    // the clean-up pass can read it to its end and K goes too, unlike in the rows that end with
    // `key`. In the multi-string row, 2047 two-unit separators fill the token exactly and leave
    // just one terminating NUL unit, the bytes 00,00.
    RunRows({
        {"4095-unit root name", "", tooLong + u" { }", true, DISP_E_EXCEPTION, ""},
        {"4095-unit key name", "", u"HKCU { " + tooLong + u" }", true, DISP_E_EXCEPTION, ""},
        // The registry refuses a key name past 255 units; the token itself was read.
        {"4094-unit key name", "", u"HKCU { " + longest + u" }", true, kInvalidParameter, ""},
        {"4094-unit quoted key name, unregister", "", u"HKCU { '" + longest + u"' }", false, S_OK, ""},
        // The unregister pass after a failed register pass stops at the same malformed token, so a key
        // made before that token stays.
        {"4095-unit value name", "", u"HKCU { K { val " + tooLong + u" = s 'x' } }", true, DISP_E_EXCEPTION, key},
        {"4094-unit value name", "", u"HKCU { K { val " + longest + u" = s 'x' } }", true, S_OK,
         made + "\"" + std::string(4094, 'x') + "\"=\"x\"\n"},
        {"4095-unit type letter", "", u"HKCU { K { val V = " + tooLong + u" 'x' } }", true, DISP_E_EXCEPTION, key},
        {"4095-unit string", "", u"HKCU { K { val V = s '" + tooLong + u"' } }", true, DISP_E_EXCEPTION, key},
        {"4094-unit string", "", u"HKCU { K { val V = s '" + longest + u"' } }", true, S_OK,
         made + "\"V\"=\"" + std::string(4094, 'x') + "\"\n"},
        {"4094-unit number", "", u"HKCU { K { val V = d '" + Units(4094, u'9') + u"' } }", true,
         platform::DISP_E_OVERFLOW, ""},
        {"4094 hexadecimal digits", "", u"HKCU { K { val V = b '" + Units(4094, u'f') + u"' } }", true, S_OK,
         made + "\"V\"=hex:" + [] {
             // Two digits make a byte, so 4094 digits give 2047 bytes; the first is written
             // without a comma before it.
             std::string bytes;
             for (int i = 0; i < 2047; ++i) bytes += i == 0 ? "ff" : ",ff";
             return bytes;
         }() + "\n"},
        {"4094-unit multi-string of separators", "", u"HKCU { K { val V = m '" + Repeat(u"\\0", 2047) + u"' } }",
         true, S_OK, made + "\"V\"=hex(7):00,00\n"},
        // A doubled apostrophe is one unit of the token: 4094 of them fit, one more does not.
        {"4095 doubled apostrophes", "", u"HKCU { K { val V = s '" + Repeat(u"''", 4095) + u"' } }", true,
         DISP_E_EXCEPTION, key},
        {"4094 doubled apostrophes", "", u"HKCU { K { val V = s '" + Repeat(u"''", 4094) + u"' } }", true, S_OK,
         made + "\"V\"=\"" + std::string(4094, '\'') + "\"\n"},
        {"an unclosed quote to the end of a long text", "", u"HKCU { K { val V = s '" + Units(100'000), true,
         DISP_E_EXCEPTION, key},
    });
}

TEST_F(HostileInput, PlaceholdersAtAndPastTheirLimit) {
    const std::string kept = "[HKEY_CURRENT_USER\\Kept]\n";
    // The results tell the failures apart: a closed placeholder name that is too long gives
    // E_FAIL, while one left open gives DISP_E_EXCEPTION. The last two rows expand without trouble
    // and fail in the token reader: a million `%%` become a million percent signs, and a million
    // `%module_raw%` become eight million units, as C:\x.dll is eight long.
    RunRows({
        {"31-unit placeholder", kept, u"HKCU { K = s '%" + Units(31, u'p') + u"%' }", true, S_OK,
         kept + "[HKEY_CURRENT_USER\\K]\n@=\"p\"\n"},
        // Nothing runs when expansion fails.
        {"32-unit placeholder", kept, u"HKCU { K = s '%" + Units(32, u'p') + u"%' }", true, E_FAIL, "="},
        {"a million-unit placeholder", kept, u"HKCU { K = s '%" + Units(1'000'000, u'p') + u"%' }", true, E_FAIL,
         "="},
        {"a placeholder left open for a million units", kept, u"HKCU { K } %" + Units(1'000'000, u'p'), true,
         DISP_E_EXCEPTION, "="},
        // Expanded, these are tokens far too long: the key entry before them was made and stays.
        {"a million doubled percent signs in one token", kept,
         u"HKCU { K = s '" + Repeat(u"%%", 1'000'000) + u"' }", true, DISP_E_EXCEPTION,
         kept + "[HKEY_CURRENT_USER\\K]\n"},
        {"a million placeholders", kept, u"HKCU { K = s '" + Repeat(u"%module_raw%", 1'000'000) + u"' }", true,
         DISP_E_EXCEPTION, kept + "[HKEY_CURRENT_USER\\K]\n"},
    });
}

TEST_F(HostileInput, TextsOfMillionsOfUnits) {
    const std::string made = "[HKEY_CURRENT_USER\\K]\n\"V\"=\"x\"\n";
    std::string manyValues = "[HKEY_CURRENT_USER\\K]\n";
    std::u16string manyEntries = u"HKCU { K {";
    // Builds the script and its expected export side by side. For i = 10 the script gets val V10 =
    // d '10' and the export "V10"=dword:0000000a.
    for (int i = 0; i < 5'000; ++i) {
        manyEntries += u" val V" + host::Utf16FromUtf8(std::to_string(i)) + u" = d '" +
                       host::Utf16FromUtf8(std::to_string(i)) + u"'";
        char line[64];
        // The longest line, "V4999"=dword:00001387 with its line feed, takes 23 characters, well
        // within the buffer.
        std::snprintf(line, sizeof line, "\"V%d\"=dword:%08x\n", i, static_cast<unsigned>(i));
        manyValues += line;
    }
    manyEntries += u" } }";
    // The two rows of five thousand values form a round trip: the text the register row must leave
    // is the text the unregister row starts from.
    RunRows({
        {"four million blanks after a block", "", u"HKCU { K { val V = s 'x' } }" + Units(4'000'000, u' '), true,
         S_OK, made},
        {"four million line feeds before a block", "", Units(4'000'000, u'\n') + u"HKCU { K { val V = s 'x' } }",
         true, S_OK, made},
        {"a three-million-unit bare token", "", u"HKCU { " + Units(3'000'000), true, DISP_E_EXCEPTION, ""},
        {"a million root blocks", "", Repeat(u"HKCU { } ", 1'000'000), true, S_OK, ""},
        {"a million-unit run of closing braces", "", u"HKCU { }" + Repeat(u" }", 500'000), true, DISP_E_EXCEPTION,
         ""},
        {"five thousand values", "", manyEntries, true, S_OK, manyValues},
        {"five thousand values, unregister", manyValues, manyEntries, false, S_OK, ""},
        // Units that are no characters of their own: lone surrogates, and a pair cut by the end.
        {"lone surrogates everywhere, register", "", u"HKCU { \xD800 { val \xDC00 = q '\xDBFF' } } \xD83D", true,
         DISP_E_EXCEPTION, ""},
        {"lone surrogates everywhere, unregister", "", u"HKCU { \xD800 { val \xDC00 = s '\xDBFF' } \xD83D } ",
         false, S_OK, ""},
    });
}

// Registry files: every kind of malformed line, alone and at the end of a document whose earlier lines
// would delete, add and change a great deal; the import is refused as a whole, naming the line.
TEST_F(HostileInput, RefusedRegistryFilesChangeNothing) {
    // 0xF sets the bits of all four source values, and the extras add a foreign value and nested
    // subkeys, so there is plenty for a partial import to disturb.
    const std::string populated = SourceState(true, 0xF, true, "C:\\x.dll") +
                                  "[HKEY_CURRENT_USER\\Software\\Kept]\n\"a\"=\"1\"\n\"b\"=hex:01,02\n";
    // Valid lines that delete a tree, remove one value, change another from binary to dword and
    // create a nested key. An importer that applied lines as it read them would show up in the
    // export.
    const std::string changes =
        "[-HKEY_LOCAL_MACHINE\\SYSTEM]\n"
        "[HKEY_CURRENT_USER\\Software\\Kept]\n\"a\"=-\n\"b\"=dword:00000002\n"
        "[HKEY_CURRENT_USER\\New\\Deep]\n@=\"new\"\n";
    struct Line {
        const char* what;
        std::string text;
    };
    // Each text is a single line without its line feed, which the loop adds. Several rows miss a
    // limit by one: 256 units in a key component, nine dword digits although the number itself is
    // small. The NUL row passes its length, 10, because a plain literal would end at the NUL.
    const std::vector<Line> lines = {
        {"unknown root", "[HKEY_NOWHERE\\A]"},
        {"unclosed key line", "[HKEY_CURRENT_USER\\A"},
        {"empty key component", "[HKEY_CURRENT_USER\\A\\\\B]"},
        {"key component of 256 units", "[HKEY_CURRENT_USER\\" + std::string(256, 'k') + "]"},
        {"key of 600 levels", [] {
             // Each component is one unit long, so the number of levels is what gets refused.
             std::string key = "[HKEY_CURRENT_USER";
             for (int i = 0; i < 600; ++i) key += "\\k";
             return key + "]";
         }()},
        {"root deletion", "[-HKEY_LOCAL_MACHINE]"},
        {"unterminated value name", "\"a=\"b"},
        {"unknown escape", "\"a\"=\"C:\\x\""},
        {"no equals sign", "\"a\" \"b\""},
        {"text after a string", "\"a\"=\"b\" x"},
        {"nine dword digits", "\"a\"=dword:000000001"},
        {"no dword digits", "\"a\"=dword:"},
        {"dword with a sign", "\"a\"=dword:-1"},
        {"bad hex byte", "\"a\"=hex:01,0g"},
        {"three-digit hex byte", "\"a\"=hex:100"},
        {"hex without a colon", "\"a\"=hex01"},
        {"hex type not a number", "\"a\"=hex(zz):01"},
        {"continuation that never comes", "\"a\"=hex:01,\\"},
        {"unknown data", "\"a\"=word:1"},
        {"stray text", "junk"},
        {"value name of 16384 units", "\"" + std::string(16384, 'v') + "\"=\"x\""},
        {"invalid UTF-8", "\"a\"=\"\xC3\x28\""},
        {"a NUL byte in a line", std::string("\"a\"=\"b\0c\"x", 10)},
    };
    const std::string unchanged = Canonical(populated);
    int refused = 0;
    for (const Line& line : lines) {
        // Last in a document that first changes a great deal, and under a key of its own.
        for (const bool afterChanges : {false, true}) {
            // A value line needs a key to belong to, so lines that do not start with `[` get a
            // Target key line of their own in front.
            const std::string body = (afterChanges ? changes : std::string()) +
                                     (line.text[0] == '[' ? "" : "[HKEY_CURRENT_USER\\Target]\n") + line.text + "\n";
            const int lineNumber = 2 + static_cast<int>(std::count(body.begin(), body.end(), '\n'));
            LoadRegistry(populated);
            std::string error;
            EXPECT_FALSE(host::ImportRegistryText(kHeader + body, &error)) << line.what;
            EXPECT_EQ(error.rfind("line " + std::to_string(lineNumber) + ": ", 0), 0u) << line.what << ": " << error;
            EXPECT_EQ(host::ExportRegistryText(), unchanged) << line.what;
            ++refused;
        }
    }
    // Whole documents that are wrong as such.
    std::string oddUtf16 = "\xFF\xFE";
    // Widens ASCII to little-endian UTF-16 behind the FF FE mark. The braces matter:
    // std::string(c, '\0') would instead make c NUL characters.
    for (const char c : std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n") oddUtf16 += std::string{c, '\0'};
    // Half a unit, which makes the byte count odd.
    oddUtf16 += 'x';
    // The bad line comes after 100,000 good ones, so a refusal at the very end must still leave
    // the registry as it was.
    std::string manyKeys = kHeader;
    for (int i = 0; i < 50'000; ++i) manyKeys += "[HKEY_CURRENT_USER\\Many\\K" + std::to_string(i) + "]\n\"v\"=\"x\"\n";
    manyKeys += "junk\n";
    // One logical value spread over 20,000 continued lines; the fault lies in the final byte.
    std::string longContinuation = std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:";
    for (int i = 0; i < 20'000; ++i) longContinuation += "01,02,03,04,\\\n  ";
    longContinuation += "zz\n";
    // These texts go to the importer as they stand, so rows that need the header bring it
    // themselves.
    const std::vector<Line> documents = {
        {"empty document", ""},
        {"no header", "[HKEY_CURRENT_USER\\A]\n"},
        {"an older header", "REGEDIT4\n\n[HKEY_CURRENT_USER\\A]\n"},
        {"UTF-16 of an odd byte count", oddUtf16},
        {"a byte-order mark and nothing else", "\xFF\xFE"},
        {"50000 good keys, then a bad line", manyKeys},
        {"20000 continuation lines, then a bad byte", longContinuation},
        {"lines ended by carriage returns alone", std::string("Windows Registry Editor Version 5.00\r\r") +
                                                      "[HKEY_CURRENT_USER\\A]\r\"a\"=dword:zz\r"},
    };
    for (const Line& document : documents) {
        LoadRegistry(populated);
        std::string error;
        EXPECT_FALSE(host::ImportRegistryText(document.text, &error)) << document.what;
        // Only the prefix is checked here, as the rows carry no expected line number.
        EXPECT_EQ(error.rfind("line ", 0), 0u) << document.what << ": " << error;
        EXPECT_EQ(host::ExportRegistryText(), unchanged) << document.what;
        ++refused;
    }
    // 23 lines tried two ways and 8 whole documents make 54.
    std::cout << "[ refused  ] " << refused << " malformed registry files\n";
}

}  // namespace
}  // namespace reliability
