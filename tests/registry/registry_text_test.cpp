// Tests of the registry text format: import, export, errors with line numbers, round trips and diff.
#include <sstream>
#include <vector>

#include "platform/host/registry/registry_text.h"
#include "tests/registry/registry_test_support.h"

namespace registry_test {
namespace {

using TextTest = RegistryTest;

std::vector<BYTE> Bytes(std::u16string_view text, bool terminator) {
    std::vector<BYTE> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<BYTE>(unit & 0xFF));
        bytes.push_back(static_cast<BYTE>(unit >> 8));
    }
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// One value as raw bytes, so a row can hold data that does not fit its declared type, such as a
// dword of three bytes.
struct StoredValue {
    const char* what;
    std::u16string name;
    DWORD type;
    std::vector<BYTE> data;
};

// The rows share one key and are read back by name, so each name must be unique. Many of the
// strings deviate from plain text with one terminator, because the round trip must preserve the
// exact bytes and not just the readable text.
std::vector<StoredValue> EveryKindOfValue() {
    std::vector<BYTE> longBinary;
    // A hundred bytes need about 300 characters of hex, enough to force continuation lines. The
    // cast wraps the values: i = 37 gives 259, stored as 3.
    for (int i = 0; i < 100; ++i) longBinary.push_back(static_cast<BYTE>(i * 7));
    // Strings with an inner NUL are built with an explicit length, since a bare literal would stop
    // at the first NUL. The multi-string has 8 units, "one" and "two" each with its NUL, and the
    // added terminator closes the list.
    return {
        {"string", u"Plain", REG_SZ, Bytes(u"text with \\ and \" and \u00e9 and \U0001F600", true)},
        {"empty string", u"Empty", REG_SZ, Bytes(u"", true)},
        {"string without terminator", u"NoNul", REG_SZ, Bytes(u"abc", false)},
        {"string with an inner NUL", u"InnerNul", REG_SZ, Bytes(std::u16string(u"a\0b", 3), true)},
        {"string with two terminators", u"TwoNuls", REG_SZ, Bytes(std::u16string(u"ab\0", 3), true)},
        {"string of odd length", u"Odd", REG_SZ, {0x41, 0x00, 0x00}},
        {"string of no bytes", u"NoBytes", REG_SZ, {}},
        {"string with a line break", u"Lines", REG_SZ, Bytes(u"one\r\ntwo", true)},
        {"string with an unpaired surrogate", u"Lone", REG_SZ, Bytes(u"a\xD800z", true)},
        {"expandable string", u"Expand", REG_EXPAND_SZ, Bytes(u"%SystemRoot%\\x.dll", true)},
        {"multi-string", u"Multi", REG_MULTI_SZ, Bytes(std::u16string(u"one\0two\0", 8), true)},
        {"dword", u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
        {"dword of three bytes", u"ShortDword", REG_DWORD, {1, 2, 3}},
        {"qword", u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"empty binary", u"EmptyBinary", REG_BINARY, {}},
        {"long binary", u"LongBinary", REG_BINARY, longBinary},
        {"no type", u"None", REG_NONE, {0xFF}},
        {"unknown type", u"Odd\"Name\\", 0x12345, {9, 8}},
        {"default value", u"", REG_SZ, Bytes(u"default", true)},
    };
}

TEST_F(TextTest, EveryValueTypeSurvivesARoundTrip) {
    const auto values = EveryKindOfValue();
    {
        // The inner scope closes this handle before the registry is reset.
        ScopedKey key;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Types", key), 0);
        for (const auto& v : values) {
            ASSERT_EQ(RegSetValueExW(key.get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())), 0)
                << v.what;
        }
    }
    const std::string first = Export();
    host::ResetRegistry();
    Import(first);
    // Equal text alone would miss a loss that the first export already made, so the values are
    // also compared byte by byte below.
    EXPECT_EQ(Export(), first);

    ScopedKey key;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Types", key), 0);
    for (const auto& v : values) {
        SCOPED_TRACE(v.what);
        DWORD type = 0;
        BYTE data[512];
        // `size` passes the buffer's capacity in and receives the stored length, so it has to be
        // set again for each value.
        DWORD size = sizeof data;
        ASSERT_EQ(RegQueryValueExW(key.get(), v.name.c_str(), nullptr, &type, data, &size), 0);
        EXPECT_EQ(type, v.type);
        EXPECT_EQ(std::vector<BYTE>(data, data + size), v.data);
    }
}

TEST_F(TextTest, ExportIsCanonical) {
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Svc", key), 0);
    ASSERT_EQ(SetString(key.get(), u"Path", u"C:\\Program Files\\\"x\""), 0);
    ASSERT_EQ(SetDword(key.get(), u"Types", 0x1F), 0);
    // The text and its NUL make 36 units, or 72 bytes, split below as 21, 25 and 26. The first
    // line has a 15-character prefix, 21 bytes of three characters and a backslash, 79 columns in
    // all; one more byte would make 82.
    const std::vector<BYTE> expand = Bytes(u"%SystemRoot%\\System32\\drivers\\x.sys", true);
    ASSERT_EQ(RegSetValueExW(key.get(), u"Image", 0, REG_EXPAND_SZ, expand.data(), static_cast<DWORD>(expand.size())), 0);
    ScopedKey lower;
    ScopedKey upper;
    // "b" is created before "A" but exported after it: subkeys are sorted without regard to case,
    // while values keep the order in which they were set.
    ASSERT_EQ(Create(key.get(), u"b", lower), 0);
    ASSERT_EQ(Create(key.get(), u"A", upper), 0);
    // A hex line and its closing backslash fit in 80 columns; continuations are indented two spaces.
    EXPECT_EQ(Export("HKEY_LOCAL_MACHINE\\system\\svc"),
              std::string(kHeader) +
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\Svc]\n"
                  "\"Path\"=\"C:\\\\Program Files\\\\\\\"x\\\"\"\n"
                  "\"Types\"=dword:0000001f\n"
                  "\"Image\"=hex(2):25,00,53,00,79,00,73,00,74,00,65,00,6d,00,52,00,6f,00,6f,00,74,\\\n"
                  "  00,25,00,5c,00,53,00,79,00,73,00,74,00,65,00,6d,00,33,00,32,00,5c,00,64,00,\\\n"
                  "  72,00,69,00,76,00,65,00,72,00,73,00,5c,00,78,00,2e,00,73,00,79,00,73,00,00,00\n"
                  "\n"
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\Svc\\A]\n\n"
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\Svc\\b]\n\n");
    // A key that does not exist exports as the bare header, not as an error.
    EXPECT_EQ(Export("HKEY_LOCAL_MACHINE\\SYSTEM\\Absent"), kHeader);
}

TEST_F(TextTest, ImportReadsEveryEncodingAndForm) {
    // Mixes forms that the exporter does not write: CRLF line ends, a comment, spaces around hex
    // bytes, an upper-case HEX, a dword of two digits and a shortened root name.
    const std::string body =
        "; a comment\r\n"
        "[HKEY_CURRENT_USER\\K]\r\n"
        "@=\"d\"\r\n"
        "\"hex\"=hex:01,\\\r\n"
        "   02 , 03\r\n"
        "\"typed\"=HEX(b):01,00,00,00,00,00,00,00\r\n"
        "\"small\"=dword:1f\r\n"
        "\r\n"
        "[HKLM\\SYSTEM\\Short]\r\n";
    // Everything comes back in canonical form: 1f is padded to 0000001f, HKLM is spelled out, and
    // the SYSTEM key implied by the longer path gets a section of its own.
    const std::string expected = std::string(kHeader) +
                                 "[HKEY_CURRENT_USER\\K]\n@=\"d\"\n\"hex\"=hex:01,02,03\n"
                                 "\"typed\"=hex(b):01,00,00,00,00,00,00,00\n\"small\"=dword:0000001f\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Short]\n\n";
    const std::string utf8 = "Windows Registry Editor Version 5.00\r\n\r\n" + body;
    // These two bytes are the byte order mark of little-endian UTF-16, so the loop below appends
    // the low byte of each unit first.
    std::string utf16 = "\xFF\xFE";
    for (const char16_t unit : host::Utf16FromUtf8(utf8)) {
        utf16 += static_cast<char>(unit & 0xFF);
        utf16 += static_cast<char>(unit >> 8);
    }
    for (const std::string& document : {utf8, "\xEF\xBB\xBF" + utf8, utf16}) {
        // Without the reset, the second and third documents would pass even if their import did
        // nothing, because the first one's keys would still be there.
        host::ResetRegistry();
        Import(document);
        EXPECT_EQ(Export(), expected);
    }
}

TEST_F(TextTest, ImportDeletesSubtreesAndValues) {
    Import(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_CURRENT_USER\\Keep]\n\"a\"=\"1\"\n\"b\"=\"2\"\n"
        "[HKEY_CURRENT_USER\\Gone\\Deep\\Deeper]\n");
    // Opened before the deletion, so that the test can show what a handle into a removed subtree
    // reports.
    ScopedKey deep;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"Gone\\Deep", deep), 0);
    // Names match in any case, so "gone" removes Gone and "A" removes "a". Deleting a key or value
    // that is not there is not an error.
    Import(
        "Windows Registry Editor Version 5.00\n"
        "[-HKEY_CURRENT_USER\\gone]\n"
        "[-HKEY_CURRENT_USER\\NeverThere]\n"
        "[HKEY_CURRENT_USER\\Keep]\n\"A\"=-\n\"missing\"=-\n");
    EXPECT_EQ(Export(), std::string(kHeader) + "[HKEY_CURRENT_USER\\Keep]\n\"b\"=\"2\"\n\n");
    // The handle is still open, but its key went with the parent, so writing through it is
    // refused.
    EXPECT_EQ(SetDword(deep.get(), u"v", 1), ERROR_KEY_DELETED);
}

struct BadDocument {
    const char* what;
    std::string text;
    std::string error;  // its beginning
};

TEST_F(TextTest, MalformedDocumentsAreRefusedWithTheirLineAndChangeNothing) {
    const std::string header = "Windows Registry Editor Version 5.00\n\n";
    // Two rows sit just beyond or well over a name limit: 16384 units against 16383 for a value
    // name, 300 against 255 for a key component. In the "unknown escape" row the document itself
    // holds a single backslash before x. A continuation with nothing after it is reported on the
    // line that ends in the backslash.
    const BadDocument cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\A]\n", "line 1: "},
        {"unknown root", header + "[HKEY_NOWHERE\\A]\n", "line 3: "},
        {"unclosed key line", header + "[HKEY_CURRENT_USER\\A\n", "line 3: "},
        {"empty component", header + "[HKEY_CURRENT_USER\\A\\\\B]\n", "line 3: "},
        {"300-unit component", header + "[HKEY_CURRENT_USER\\" + std::string(300, 'k') + "]\n", "line 3: "},
        {"root deletion", header + "[-HKEY_CURRENT_USER]\n", "line 3: "},
        {"value before any key", header + "\"a\"=\"b\"\n", "line 3: "},
        {"value under a deletion", header + "[-HKEY_CURRENT_USER\\A]\n\"a\"=\"b\"\n", "line 4: "},
        {"unterminated name", header + "[HKEY_CURRENT_USER\\A]\n\"a=\"b\n", "line 4: "},
        {"unknown escape", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"C:\\x\"\n", "line 4: "},
        {"no equals sign", header + "[HKEY_CURRENT_USER\\A]\n\"a\" \"b\"\n", "line 4: "},
        {"text after a string", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"b\" x\n", "line 4: "},
        {"nine dword digits", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=dword:000000001\n", "line 4: "},
        {"bad hex byte", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:01,0g\n", "line 4: "},
        {"three-digit hex byte", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:100\n", "line 4: "},
        // The error is reported on the continuation line that holds the bad byte.
        {"bad byte on a continuation", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:01,\\\n  zz\n", "line 5: "},
        {"continuation at the end", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=hex:01,\\\n", "line 4: "},
        {"unknown data", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=word:1\n", "line 4: "},
        {"stray text", header + "[HKEY_CURRENT_USER\\A]\njunk\n", "line 4: "},
        {"invalid UTF-8", header + "[HKEY_CURRENT_USER\\A]\n\"a\"=\"\xC3\x28\"\n", "line 4: "},
        {"long value name", header + "[HKEY_CURRENT_USER\\A]\n\"" + std::string(16384, 'v') + "\"=\"x\"\n", "line 4: "},
    };
    // The registry starts with some content, so an import that wrongly cleared it would be noticed
    // as well as one that added to it.
    Import("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Existing]\n\"v\"=dword:00000001\n");
    const std::string before = Export();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The valid section before each bad line is not applied either.
        std::string error;
        EXPECT_FALSE(host::ImportRegistryText(c.text, &error));
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
        // Some explanation has to follow the line number.
        EXPECT_GT(error.size(), c.error.size());
        EXPECT_EQ(Export(), before);
    }
}

// Names a registry file cannot hold as they stand: an exact writer refuses the first, naming it; a
// comparable one writes each such unit as bytes that valid UTF-8 never holds, never the raw unit.
TEST_F(TextTest, NamesTheTextCannotHoldAreRefusedOrEncoded) {
    namespace rt = host::registry_text;
    // `error` is the message up to the ending that all rows share, which the comparison below
    // appends.
    struct Row {
        const char* what;
        std::u16string path;
        std::u16string value;  // empty: the key alone
        const char* error;
    };
    // The explicit lengths keep the units after an embedded NUL: HKCU\a, the NUL and b are 8
    // units. Messages show the offending unit as its code point, such as <U+000A>, so that they
    // stay on one line.
    const Row rows[] = {
        {"line feed in a key name", u"HKCU\\a\nb", u"", "the key HKCU\\a<U+000A>b holds a line break"},
        {"NUL in a key name", std::u16string(u"HKCU\\a\0b", 8), u"", "the key HKCU\\a<U+0000>b holds a NUL"},
        {"carriage return in a value name", u"HKCU\\K", u"x\ry",
         "the value \"x<U+000D>y\" of HKCU\\K holds a line break"},
        {"NUL in a value name", u"HKCU\\K", std::u16string(u"x\0y", 3),
         "the value \"x<U+0000>y\" of HKCU\\K holds a NUL"},
    };
    const std::uint8_t data[] = {1};
    // Writes one row with a fresh writer and returns its error and its text. The value is
    // attempted only if the section was accepted, so a refused key name is the error that gets
    // reported.
    const auto write = [&](rt::NameForm form, const Row& row) {
        rt::TextWriter writer(form);
        if (writer.Section(row.path, false) && !row.value.empty()) {
            // The result can be dropped because a refusal is read from Error() afterwards.
            static_cast<void>(writer.Value(row.value, false, REG_BINARY, data));
        }
        // Braces evaluate from left to right, so the error is read before Take() is called.
        return std::pair{writer.Error(), writer.Take()};
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(write(rt::NameForm::Exact, row).first, std::string(row.error) + ", which a registry file cannot hold");
        const std::string comparable = write(rt::NameForm::Comparable, row).second;
        // The set is given a length of 2 so that it includes the NUL. Line feed is not searched
        // for, because the format's own lines end in it.
        EXPECT_EQ(comparable.find_first_of(std::string("\0\r", 2)), std::string::npos) << comparable;
    }
}

TEST_F(TextTest, DocumentModelParsesAndWrites) {
    namespace rt = host::registry_text;
    rt::Document document;
    std::string error;
    // The model is parsed without touching the registry, so HKCU keeps its short spelling and
    // deletions stay as entries.
    ASSERT_TRUE(rt::Parse("Windows Registry Editor Version 5.00\n\n[-HKCU\\Old]\n\n[HKCU\\New]\n\"x\"=-\n@=hex:\n",
                          document, error))
        << error;
    ASSERT_EQ(document.keys.size(), 2u);
    EXPECT_TRUE(document.keys[0].remove);
    // Lines count from 1 and include blank ones: header 1, the deletion 3, this key 5.
    EXPECT_EQ(document.keys[1].line, 5);
    ASSERT_EQ(document.keys[1].values.size(), 2u);
    EXPECT_TRUE(document.keys[1].values[0].remove);
    // A hex value with no bytes is a valid empty binary, unlike the `@=` with nothing after it
    // that is refused below.
    EXPECT_EQ(document.keys[1].values[1].type, REG_BINARY);
    // Writing keeps the order and spelling of the entries and ends each section with a blank line.
    EXPECT_EQ(rt::Write(document), "Windows Registry Editor Version 5.00\n\n[-HKCU\\Old]\n\n[HKCU\\New]\n\"x\"=-\n@=hex:\n\n");
    EXPECT_FALSE(rt::Parse("Windows Registry Editor Version 5.00\n[HKCU\\A]\n@=\n", document, error));
    EXPECT_EQ(error.substr(0, 8), "line 3: ");
}

// Two whole registry states as text, in any form the importer accepts; the test exports them
// before comparing.
struct DiffCase {
    const char* what;
    std::string before;
    std::string after;
};

// Importing the diff into `before` gives exactly `after`.
TEST_F(TextTest, DiffTurnsOneStateIntoTheOther) {
    const std::string h = "Windows Registry Editor Version 5.00\n";
    // In the second row y is deleted, z changes type in place and w is appended, so the order x,
    // z, w needs no full rewrite. The HKEY_USERS row needs its value deleted by name, since a root
    // key cannot be deleted.
    const DiffCase cases[] = {
        {"nothing changes", h + "[HKCU\\A]\n\"v\"=\"1\"\n", h + "[HKCU\\A]\n\"v\"=\"1\"\n"},
        {"value added, changed and removed", h + "[HKCU\\A]\n\"x\"=\"1\"\n\"y\"=\"2\"\n\"z\"=\"3\"\n",
         h + "[HKCU\\A]\n\"x\"=\"1\"\n\"z\"=dword:00000003\n\"w\"=\"4\"\n"},
        {"subtree removed", h + "[HKCU\\A]\n[HKCU\\A\\B]\n[HKCU\\A\\B\\C]\n\"v\"=\"1\"\n[HKCU\\A\\D]\n",
         h + "[HKCU\\A]\n[HKCU\\A\\D]\n"},
        {"keys added below a new key", h, h + "[HKCU\\N]\n[HKCU\\N\\M]\n@=hex(7):61,00,00,00,00,00\n"},
        // Values are listed in first-set order, so a reordering is done by setting them all again.
        {"values reordered", h + "[HKCU\\A]\n\"a\"=\"1\"\n\"b\"=\"2\"\n", h + "[HKCU\\A]\n\"b\"=\"2\"\n\"a\"=\"1\"\n"},
        {"a root's own values", h + "[HKEY_USERS]\n\"r\"=\"1\"\n", h + "[HKEY_LOCAL_MACHINE\\SYSTEM]\n"},
        {"whole tree replaced", h + "[HKLM\\SYSTEM\\X]\n\"a\"=\"1\"\n[HKCU\\Y]\n",
         h + "[HKLM\\SYSTEM]\n\"s\"=\"2\"\n[HKCU\\Z]\n\"b\"=hex(0):\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host::ResetRegistry();
        // `after` is imported first only to obtain its exported form. `before` comes second and
        // stays in the registry, because the diff is applied on top of it.
        Import(c.after);
        const std::string after = Export();
        host::ResetRegistry();
        Import(c.before);
        const std::string before = Export();
        const std::string diff = host::DiffRegistryText(before, after);
        // An empty result means the texts were refused; even a diff without changes holds the
        // header.
        ASSERT_FALSE(diff.empty());
        Import(diff);
        EXPECT_EQ(Export(), after) << "diff:\n" << diff;
        EXPECT_EQ(host::DiffRegistryText(after, after), kHeader);
    }
}

TEST_F(TextTest, DiffNamesOnlyTopmostRemovedKeysAndRemovedValues) {
    const std::string before =
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_CURRENT_USER\\A]\n\"keep\"=\"1\"\n\"drop\"=\"2\"\n"
        "[HKEY_CURRENT_USER\\A\\Old]\n[HKEY_CURRENT_USER\\A\\Old\\Older]\n";
    const std::string after = "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n\"keep\"=\"1\"\n";
    // Older is not named because deleting Old takes it along, and the unchanged "keep" is not
    // mentioned either.
    EXPECT_EQ(host::DiffRegistryText(before, after),
              std::string(kHeader) + "[-HKEY_CURRENT_USER\\A\\Old]\n\n[HKEY_CURRENT_USER\\A]\n\"drop\"=-\n\n");
    // Malformed input gives an empty string, which cannot be mistaken for the header-only result
    // of two equal states.
    EXPECT_EQ(host::DiffRegistryText("not a document", after), "");
    // The changes are found in one pass over both texts, which holds only for keys in export order.
    const std::string unordered =
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\B]\n[HKEY_CURRENT_USER\\A]\n";
    // B before A is a valid document to import but is refused here, on either side of the
    // comparison.
    EXPECT_EQ(host::DiffRegistryText(unordered, after), "");
    EXPECT_EQ(host::DiffRegistryText(after, unordered), "");
}

}  // namespace
}  // namespace registry_test
