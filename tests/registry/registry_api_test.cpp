// Tests of the host registry's Windows functions: names and limits, results, access, handles, enumeration.
#include <vector>

#include "tests/registry/registry_test_support.h"

namespace registry_test {
namespace {

using ApiTest = RegistryTest;

// The tests that use this path create it themselves; creating it also makes the missing SYSTEM key
// above it.
constexpr const char16_t* kBase = u"SYSTEM\\Test";

std::u16string Repeat(char16_t unit, std::size_t count) { return std::u16string(count, unit); }

// The top bit of 0x80000002 is set, so widening it as a signed 32-bit value fills the upper half
// with ones. The handle count stays at 1 throughout because just the created key is counted, not
// the root it was created under.
TEST_F(ApiTest, PredefinedRootsAreSignExtendedAndNeverCounted) {
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(HKEY_LOCAL_MACHINE), static_cast<std::uintptr_t>(0xFFFFFFFF80000002ull));
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, key), 0);
    EXPECT_EQ(host::OpenHandleCount(), 1u);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), 0);  // closing a root is allowed and changes nothing
    EXPECT_EQ(host::OpenHandleCount(), 1u);
    // The 32-bit value alone is not a root handle.
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u))), ERROR_INVALID_HANDLE);
}

// The second create differs in case, including the accented letter, and must open the existing
// key. The export then shows the spelling of the first create, with the accented letter in UTF-8.
TEST_F(ApiTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    ScopedKey created;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\MixedCase\u00e9", 0, nullptr, 0, KEY_READ, nullptr,
                              created.put(), &disposition),
              0);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    ScopedKey again;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"system\\MIXEDCASE\u00c9", 0, nullptr, 0, KEY_READ, nullptr,
                              again.put(), &disposition),
              0);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(Export(), std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SYSTEM]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\MixedCase\xC3\xA9]\n\n");
}

// An export equal to the bare header means the registry holds no keys, so the failed open did not
// leave SYSTEM behind either.
TEST_F(ApiTest, OpenNeverCreatesAndNullOrEmptyOpensTheKeyAgain) {
    ScopedKey missing;
    EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, u"SYSTEM\\Absent", missing), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Export(), kHeader);

    ScopedKey key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, key), 0);
    // A null and an empty subkey name both give a second, independent handle to the same key.
    // Closing that handle must not affect the first one.
    for (const char16_t* self : {static_cast<const char16_t*>(nullptr), u""}) {
        ScopedKey second;
        ASSERT_EQ(Open(key.get(), self, second, KEY_READ | KEY_WRITE), 0);
        EXPECT_NE(second.get(), key.get());
        ASSERT_EQ(SetDword(second.get(), u"v", 1), 0);
        ASSERT_EQ(RegCloseKey(second.release()), 0);
        EXPECT_EQ(SetDword(key.get(), u"v", 2), 0);  // the first handle is still usable
    }
}

// The expected export lists each level as a key of its own, with no extra empty component for the
// trailing backslash.
TEST_F(ApiTest, CreateMakesEveryMissingComponent) {
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"A\\B\\C\\", key), 0);  // one trailing backslash is ignored
    EXPECT_EQ(Export("HKEY_CURRENT_USER\\A"),
              std::string(kHeader) + "[HKEY_CURRENT_USER\\A]\n\n[HKEY_CURRENT_USER\\A\\B]\n\n[HKEY_CURRENT_USER\\A\\B\\C]\n\n");
}

// ExpectResult treats this value as a marker and never compares it with a real result; it accepts
// whatever is not 0.
constexpr LSTATUS kAnyFailure = -1;  // the exact code Windows gives here is not known

// One path is first created and then opened, so the open result of a row depends on what its
// create left behind.
struct PathCase {
    const char* what;
    std::u16string path;
    LSTATUS create;
    LSTATUS open;  // after the create
};

void ExpectResult(LSTATUS actual, LSTATUS expected) {
    if (expected == kAnyFailure) {
        EXPECT_NE(actual, 0);
    } else {
        EXPECT_EQ(actual, expected);
    }
}

// The rows share one registry. Of the four paths just the 255-unit one may leave a key, and the
// export at the end proves that the refused creates added nothing.
TEST_F(ApiTest, PathsAndNameLimits) {
    const PathCase cases[] = {
        {"255-unit component", u"SYSTEM\\" + Repeat(u'k', 255), 0, 0},
        {"300-unit component", u"SYSTEM\\" + Repeat(u'k', 300), kAnyFailure, ERROR_FILE_NOT_FOUND},
        {"leading backslash", u"\\SYSTEM\\X", ERROR_BAD_PATHNAME, ERROR_BAD_PATHNAME},
        {"empty inner component", u"SYSTEM\\\\X", kAnyFailure, kAnyFailure},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedKey created;
        ExpectResult(Create(HKEY_LOCAL_MACHINE, c.path.c_str(), created), c.create);
        ScopedKey opened;
        ExpectResult(Open(HKEY_LOCAL_MACHINE, c.path.c_str(), opened), c.open);
    }
    EXPECT_EQ(Export("HKEY_LOCAL_MACHINE\\SYSTEM"),
              std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SYSTEM]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\" + std::string(255, 'k') +
                  "]\n\n");
}

// The path grows as "d", "d\d" and so on, and a create runs at each multiple of 32. That makes 512
// / 32 = 16 calls, each adding 32 levels below those already there.
TEST_F(ApiTest, TreesAre512LevelsDeep) {
    // Built 32 levels per call, the most one call is documented to create.
    std::u16string path;
    for (int level = 1; level <= 512; ++level) {
        path += level == 1 ? u"d" : u"\\d";
        if (level % 32 == 0) {
            ScopedKey key;
            ASSERT_EQ(Create(HKEY_CURRENT_USER, path.c_str(), key), 0) << level;
        }
    }
    // The depth limit must count from the root and not from the handle: the relative path "x" is a
    // single component, yet it would be level 513.
    ScopedKey deepest;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, path.c_str(), deepest), 0);
    const std::string before = Export();
    ScopedKey tooDeep;
    EXPECT_NE(Create(deepest.get(), u"x", tooDeep), 0);
    EXPECT_EQ(Export(), before);
}

// A and B are valid names and come before the 300-unit component, so the whole path has to be
// checked before the first key is made. Creating while walking would leave A and A\B behind.
TEST_F(ApiTest, RefusedCreateOfADeepPathCreatesNothing) {
    ScopedKey key;
    const std::u16string path = u"A\\B\\" + Repeat(u'k', 300);
    ASSERT_NE(Create(HKEY_CURRENT_USER, path.c_str(), key), 0);
    EXPECT_EQ(Export(), kHeader);
}

// The two lengths sit on either side of the limit: 16383 units are accepted and 16384 are refused.
TEST_F(ApiTest, ValueNameLimit) {
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, key), 0);
    EXPECT_EQ(SetDword(key.get(), Repeat(u'v', 16383).c_str(), 1), 0);
    EXPECT_EQ(SetDword(key.get(), Repeat(u'v', 16384).c_str(), 1), ERROR_INVALID_PARAMETER);
}

// The calls are lambdas without captures, which convert to plain function pointers. They therefore
// receive the key as an argument and use locals of their own for results.
struct ParameterCase {
    const char* what;
    LSTATUS (*call)(HKEY key);
    LSTATUS expected;
};

// X exists as a real child, so the calls that name it fail because of their arguments and not
// because the key is missing. Y must not exist afterwards: the final export shows that the refused
// creates made nothing and the refused delete removed nothing.
TEST_F(ApiTest, ResultsOfBadArgumentsAndMissingItems) {
    const ParameterCase cases[] = {
        {"delete with null subkey", [](HKEY key) { return RegDeleteKeyW(key, nullptr); }, ERROR_INVALID_PARAMETER},
        {"delete-ex with both views",
         [](HKEY key) { return RegDeleteKeyExW(key, u"X", KEY_WOW64_32KEY | KEY_WOW64_64KEY, 0); }, ERROR_INVALID_PARAMETER},
        {"open with both views",
         [](HKEY key) {
             // KEY_WOW64_RES is the mask of both view bits together, so this asks for the 32-bit
             // and the 64-bit view at once.
             HKEY out = nullptr;
             return RegOpenKeyExW(key, u"X", 0, KEY_READ | KEY_WOW64_RES, &out);
         },
         ERROR_INVALID_PARAMETER},
        {"create with both views",
         [](HKEY key) {
             HKEY out = nullptr;
             return RegCreateKeyExW(key, u"Y", 0, nullptr, 0, KEY_READ | KEY_WOW64_RES, nullptr, &out, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"create without a result pointer",
         [](HKEY key) { return RegCreateKeyExW(key, u"Y", 0, nullptr, 0, KEY_READ, nullptr, nullptr, nullptr); },
         ERROR_INVALID_PARAMETER},
        {"enumerate without a length",
         [](HKEY key) {
             char16_t name[8];
             return RegEnumKeyExW(key, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr);
         },
         ERROR_INVALID_PARAMETER},
        {"delete-ex of a missing key with one view",
         [](HKEY key) { return RegDeleteKeyExW(key, u"Absent", KEY_WOW64_64KEY, 0); }, ERROR_FILE_NOT_FOUND},
        {"delete of a missing value", [](HKEY key) { return RegDeleteValueW(key, u"absent"); }, ERROR_FILE_NOT_FOUND},
        {"query of a missing value",
         [](HKEY key) { return RegQueryValueExW(key, u"absent", nullptr, nullptr, nullptr, nullptr); }, ERROR_FILE_NOT_FOUND},
    };
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, kBase, key), 0);
    ScopedKey child;
    ASSERT_EQ(Create(key.get(), u"X", child), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(key.get()), c.expected);
    }
    EXPECT_EQ(Export("HKEY_LOCAL_MACHINE\\SYSTEM\\Test"),
              std::string(kHeader) + "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Test\\X]\n\n");
}

// The deletes run from the bottom up. C is refused while G is below it, G then goes by its path
// from P, and after that C can be deleted. P itself remains in the final export.
TEST_F(ApiTest, DeleteOnlyLeafKeys) {
    Import("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\P\\C\\G]\n");
    ScopedKey parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"P", parent), 0);
    EXPECT_EQ(RegDeleteKeyW(parent.get(), u"C"), ERROR_ACCESS_DENIED);  // still has a subkey
    EXPECT_EQ(RegDeleteKeyW(parent.get(), u"c\\g"), 0);                // a path reaches below
    EXPECT_EQ(RegDeleteKeyExW(parent.get(), u"C", KEY_WOW64_64KEY, 0), 0);
    EXPECT_EQ(RegDeleteKeyW(parent.get(), u"C"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);  // a root is never deleted
    EXPECT_EQ(Export(), std::string(kHeader) + "[HKEY_CURRENT_USER\\P]\n\n");
}

// The handle outlives its key: calls through it report the deletion instead of an invalid handle,
// and closing it still succeeds.
TEST_F(ApiTest, HandlesToDeletedKeysReportKeyDeleted) {
    ScopedKey doomed;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Doomed", doomed), 0);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed"), 0);
    EXPECT_EQ(SetDword(doomed.get(), u"v", 1), ERROR_KEY_DELETED);
    DWORD count = 0;
    EXPECT_EQ(RegQueryInfoKeyW(doomed.get(), nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    ScopedKey child;
    EXPECT_EQ(Create(doomed.get(), u"child", child), ERROR_KEY_DELETED);
    EXPECT_EQ(host::OpenHandleCount(), 1u);  // a handle to a deleted key is still open until closed
    EXPECT_EQ(RegCloseKey(doomed.release()), 0);

    // A key re-created under the same name is a new key; the old handle does not see it.
    ScopedKey first;
    // The handle has to stay bound to the key it opened and not to the name, or the old handle
    // would start writing into the new key.
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Doomed", first), 0);
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Doomed"), 0);
    ScopedKey second;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Doomed", second), 0);
    EXPECT_EQ(SetDword(first.get(), u"v", 1), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(second.get(), u"v", 1), 0);
}

// A closed handle must be refused by close, write and open alike, even after another key has been
// opened. The stale value is kept aside with release, which hands the handle over without closing
// it.
TEST_F(ApiTest, ClosingInvalidHandles) {
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"K", key), 0);
    const HKEY stale = key.release();
    EXPECT_EQ(RegCloseKey(stale), 0);
    EXPECT_EQ(RegCloseKey(stale), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(stale, u"v", 1), ERROR_INVALID_HANDLE);
    ScopedKey child;
    // A null subkey opens the handle's own key again, so the handle is the sole thing that can be
    // wrong here.
    EXPECT_EQ(Open(stale, nullptr, child), ERROR_INVALID_HANDLE);
    // A handle opened after the close takes the freed slot under a new value; the old one stays invalid.
    ScopedKey reused;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"K", reused, KEY_ALL_ACCESS), 0);
    EXPECT_NE(reused.get(), stale);
    EXPECT_EQ(SetDword(stale, u"v", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetDword(reused.get(), u"v", 1), 0);
    // A value next to a live handle must not be rounded or masked to it; closing it has to fail
    // and leave the real handle alone.
    const HKEY beside = reinterpret_cast<HKEY>(reinterpret_cast<std::uintptr_t>(reused.get()) + 1);
    EXPECT_EQ(RegCloseKey(beside), ERROR_INVALID_HANDLE);
}

// The handle is released from its ScopedKey first because the reset ends it; the key must not be
// closed through it later.
TEST_F(ApiTest, ResetInvalidatesOpenHandles) {
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"K", key), 0);
    const HKEY stale = key.release();
    host::ResetRegistry();
    EXPECT_EQ(host::OpenHandleCount(), 0u);
    ScopedKey fresh;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"K", fresh), 0);
    EXPECT_NE(fresh.get(), stale);  // handle values are never reused
    EXPECT_EQ(RegCloseKey(stale), ERROR_INVALID_HANDLE);
}

// The old value is imported and not set through a handle, so no writable handle is needed to
// prepare the test. The reader may neither set nor delete values, and the writer may not query,
// but the writer can delete "old" under another case.
TEST_F(ApiTest, ValueAccessNeedsSetValueInTheHandle) {
    Import("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n\"old\"=dword:00000001\n");
    ScopedKey reader;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"K", reader, KEY_READ), 0);
    EXPECT_EQ(SetDword(reader.get(), u"new", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader.get(), u"old"), ERROR_ACCESS_DENIED);
    // Creating and deleting subkeys is checked against the key, not against the handle.
    ScopedKey child;
    // The reader was opened with KEY_READ alone, and creating and deleting a child through it
    // still succeeds.
    EXPECT_EQ(Create(reader.get(), u"Child", child, KEY_READ), 0);
    EXPECT_EQ(RegDeleteKeyW(reader.get(), u"Child"), 0);

    ScopedKey writer;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"K", writer, KEY_WRITE), 0);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(writer.get(), u"old", nullptr, nullptr, nullptr, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(writer.get(), u"OLD"), 0);
    EXPECT_EQ(Export(), std::string(kHeader) + "[HKEY_CURRENT_USER\\K]\n\n");
}

// The protection covers the named key, a subkey that existed before and one added afterwards. It
// refuses writing, creating and deleting, while reading stays possible.
TEST_F(ApiTest, DenyWritesProtectsASubtreeNowAndLater) {
    Import(
        "Windows Registry Editor Version 5.00\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Log\\Old]\n\"v\"=dword:00000001\n");
    host::DenyWrites("HKEY_LOCAL_MACHINE\\SYSTEM\\Log");
    Import("Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Log\\Later]\n");  // the host itself may
    // The snapshot is taken after the import of Later, so the comparison below covers just the
    // refused calls.
    const std::string before = Export();

    for (const char16_t* path : {u"SYSTEM\\Log", u"SYSTEM\\Log\\Old", u"SYSTEM\\Log\\Later"}) {
        SCOPED_TRACE(::testing::PrintToString(std::u16string(path)));
        ScopedKey writer;
        EXPECT_EQ(Open(HKEY_LOCAL_MACHINE, path, writer, KEY_WRITE), ERROR_ACCESS_DENIED);
        // The key already exists, so this create would merely open it; the requested write access
        // is what gets it refused.
        EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, path, writer, KEY_READ | KEY_WRITE), ERROR_ACCESS_DENIED);
        ScopedKey reader;
        ASSERT_EQ(Open(HKEY_LOCAL_MACHINE, path, reader, KEY_READ), 0);
        ScopedKey child;
        // The new child is requested with read access and through a handle that could be opened,
        // so the refusal comes from the protected parent.
        EXPECT_EQ(Create(reader.get(), u"New", child, KEY_READ), ERROR_ACCESS_DENIED);
    }
    ScopedKey old;
    ASSERT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Log\\Old", old, KEY_READ), 0);  // opening to read is allowed
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Log\\Later"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Export(), before);

    // A sibling under SYSTEM can still be created, so the protection does not spread upwards to
    // the parent of Log.
    ScopedKey outside;
    EXPECT_EQ(Create(HKEY_LOCAL_MACHINE, u"SYSTEM\\Other", outside), 0);
}

// The handle was opened before the protection and can write by its own access rights. The write
// must therefore check the key again and not rely on the check made at open.
TEST_F(ApiTest, ProtectionAlsoStopsHandlesOpenedBefore) {
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"K", key), 0);
    host::DenyWrites("HKEY_CURRENT_USER\\K");
    EXPECT_EQ(SetDword(key.get(), u"v", 1), ERROR_ACCESS_DENIED);
}

// The names are created out of order so that the result cannot come from insertion order.
// Lower-case folding would put '_' before the letters, since 0x5F is below 'a' at 0x61 but above
// 'Z' at 0x5A.
TEST_F(ApiTest, EnumerationIsSortedWithoutRegardToCase) {
    ScopedKey parent;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"P", parent), 0);
    for (const char16_t* name : {u"beta", u"Alpha", u"_under", u"GAMMA", u"alpha2", u"\u00e9t\u00e9", u"Zulu"}) {
        ScopedKey child;
        ASSERT_EQ(Create(parent.get(), name, child), 0);
    }
    // Folding to capitals puts '_' (0x5F) after the letters, as Windows sorts it.
    const std::vector<std::u16string> expected = {u"Alpha", u"alpha2", u"beta", u"GAMMA", u"Zulu", u"_under", u"\u00e9t\u00e9"};
    std::vector<std::u16string> names;
    // The loop has no bound of its own and ends when the index passes the last key. Any other
    // failure stops the test through the assertion, so it cannot loop forever on an error.
    for (DWORD index = 0;; ++index) {
        char16_t name[256];
        // The length goes in as the buffer size with room for the terminator and comes back as the
        // name length without it, so it must be set anew in each round.
        DWORD length = 256;
        const LSTATUS status = RegEnumKeyExW(parent.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, 0);
        names.emplace_back(name, length);
    }
    EXPECT_EQ(names, expected);

    DWORD subKeys = 0;
    DWORD longest = 0;
    ASSERT_EQ(RegQueryInfoKeyW(parent.get(), nullptr, nullptr, nullptr, &subKeys, &longest, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 7u);
    // The longest names, "alpha2" and "_under", have 6 units; the terminator is not counted.
    EXPECT_EQ(longest, 6u);
}

// Name lengths are in UTF-16 units and data lengths in bytes. "Four" needs 5 units with its
// terminator, so 4 is refused and 5 succeeds, reporting 4.
TEST_F(ApiTest, EnumerationBufferTooSmall) {
    Import("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\P\\Four]\n[HKEY_CURRENT_USER\\P2]\n\"Name\"=\"abc\"\n");
    ScopedKey parent;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"P", parent), 0);
    char16_t name[8];
    DWORD length = 4;  // no room for the terminator
    EXPECT_EQ(RegEnumKeyExW(parent.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
    length = 5;
    EXPECT_EQ(RegEnumKeyExW(parent.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(std::u16string(name), u"Four");

    ScopedKey values;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"P2", values), 0);
    BYTE data[8];
    DWORD dataLength = 4;
    DWORD type = 0;
    length = 8;
    // The name fits in its 8 units, so the failure comes from the data: "abc" with its terminator
    // is 4 units, or 8 bytes, and 4 bytes were offered. The needed size comes back in dataLength.
    EXPECT_EQ(RegEnumValueW(values.get(), 0, name, &length, nullptr, &type, data, &dataLength), ERROR_MORE_DATA);
    EXPECT_EQ(dataLength, 8u);
    dataLength = 8;
    EXPECT_EQ(RegQueryValueExW(values.get(), u"name", nullptr, &type, data, &dataLength), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(data)), u"abc");
    // The query must report the full size in the same way as the enumeration does, here 8 bytes
    // for an offer of 2.
    dataLength = 2;
    EXPECT_EQ(RegQueryValueExW(values.get(), u"name", nullptr, &type, data, &dataLength), ERROR_MORE_DATA);
    EXPECT_EQ(dataLength, 8u);
    // P2 holds one value, so index 1 is already past the end.
    EXPECT_EQ(RegEnumValueW(values.get(), 1, name, &length, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// Each deletion moves the remaining keys down, so index 0 gives the next one. Counting the index
// up would skip every second key.
TEST_F(ApiTest, WholeTreeDeleteByRepeatedIndexZero) {
    std::string text = "Windows Registry Editor Version 5.00\n";
    for (int i = 0; i < 50; ++i) text += "[HKEY_CURRENT_USER\\T\\k" + std::to_string(i) + "\\leaf]\n";
    Import(text);
    ScopedKey top;
    ASSERT_EQ(Open(HKEY_CURRENT_USER, u"T", top, KEY_READ | KEY_WRITE), 0);
    int deleted = 0;
    char16_t name[256];
    // The length is reset after each round because the call overwrites it with the length of the
    // name found; "k0" would leave 2, too small for the next name.
    for (DWORD length = 256; RegEnumKeyExW(top.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr) == 0; length = 256) {
        ScopedKey child;
        ASSERT_EQ(Open(top.get(), name, child, KEY_READ | KEY_WRITE), 0);
        // The leaf goes first because a key that still has a subkey cannot be deleted. The child
        // handle is still open when its key is deleted, which must not prevent the deletion.
        ASSERT_EQ(RegDeleteKeyW(child.get(), u"leaf"), 0);
        ASSERT_EQ(RegDeleteKeyW(top.get(), name), 0);
        ++deleted;
    }
    EXPECT_EQ(deleted, 50);
    // Starting at 1 makes sure the 0 checked below was written by the call.
    DWORD subKeys = 1;
    ASSERT_EQ(RegQueryInfoKeyW(top.get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              0);
    EXPECT_EQ(subKeys, 0u);
}

// Values keep the order in which they were first set, unlike subkeys, which are sorted. Setting
// "B" replaces the data of "b" in place, and null and the empty name both mean the default value,
// so five sets leave three values.
TEST_F(ApiTest, DefaultValueAndValueOrder) {
    ScopedKey key;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"K", key), 0);
    ASSERT_EQ(SetString(key.get(), u"b", u"1"), 0);
    ASSERT_EQ(SetString(key.get(), nullptr, u"default"), 0);
    ASSERT_EQ(SetString(key.get(), u"a", u"2"), 0);
    ASSERT_EQ(SetString(key.get(), u"B", u"3"), 0);  // same value: keeps its place and its name
    ASSERT_EQ(SetString(key.get(), u"", u"again"), 0);  // the empty name is the default value too
    EXPECT_EQ(Export(), std::string(kHeader) + "[HKEY_CURRENT_USER\\K]\n\"b\"=\"3\"\n@=\"again\"\n\"a\"=\"2\"\n\n");
    DWORD values = 0;
    DWORD longestName = 0;
    DWORD longestData = 0;
    ASSERT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName,
                               &longestData, nullptr, nullptr),
              0);
    EXPECT_EQ(values, 3u);
    EXPECT_EQ(longestName, 1u);
    // The longest data is "again": 5 units and a terminator make 6 units, or 12 bytes. The earlier
    // text "default" would have needed 16, so the figure must follow the current data.
    EXPECT_EQ(longestData, 12u);
}

}  // namespace
}  // namespace registry_test
