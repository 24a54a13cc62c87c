// Tests of the host registry's lookups by folded name and of removing keys from their parent's order.
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/registry/registry_test_support.h"

namespace registry_test {
namespace {

using LookupTest = RegistryTest;

// `count` units cycling through ASCII and Latin-1 letters, upper case or lower case.
std::u16string Name(std::size_t count, bool upper) {
    static constexpr char16_t kLower[] = u"abz\u00e0\u00fe\u00e9q";
    std::u16string name;
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t unit = kLower[i % 7];
        name.push_back(upper ? static_cast<char16_t>(unit - 0x20) : unit);
    }
    return name;
}

// Key names folded inside the lookup and value names past that length are found in any case.
TEST_F(LookupTest, NamesOfEveryLengthAreFoundInAnyCase) {
    ScopedKey base;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Base", base), 0);
    for (const std::size_t length : {1u, 7u, 8u, 254u, 255u}) {
        SCOPED_TRACE(length);
        {
            ScopedKey created;
            ScopedKey opened;
            ASSERT_EQ(Create(base.get(), Name(length, true).c_str(), created), 0);
            EXPECT_EQ(Open(base.get(), Name(length, false).c_str(), opened), 0);
        }
        EXPECT_EQ(RegDeleteKeyW(base.get(), Name(length, false).c_str()), 0);
        ScopedKey gone;
        EXPECT_EQ(Open(base.get(), Name(length, true).c_str(), gone), ERROR_FILE_NOT_FOUND);
    }
    for (const std::size_t length : {8u, 255u, 256u, 16383u}) {
        SCOPED_TRACE(length);
        ASSERT_EQ(SetDword(base.get(), Name(length, true).c_str(), 1), 0);
        ASSERT_EQ(SetDword(base.get(), Name(length, false).c_str(), 2), 0);  // the same value, set again
        DWORD value = 0;
        DWORD size = sizeof value;
        EXPECT_EQ(RegQueryValueExW(base.get(), Name(length, false).c_str(), nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(&value), &size),
                  0);
        EXPECT_EQ(value, 2u);
        EXPECT_EQ(RegDeleteValueW(base.get(), Name(length, true).c_str()), 0);
        EXPECT_EQ(RegDeleteValueW(base.get(), Name(length, false).c_str()), ERROR_FILE_NOT_FOUND);
    }
}

// Removing keys anywhere in the order, and adding one back, leaves the others enumerated in order.
TEST_F(LookupTest, RemovalsKeepTheOrderOfTheRest) {
    ScopedKey base;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Base", base), 0);
    for (const char16_t* name : {u"d", u"B", u"e", u"a", u"C", u"f"}) {
        ScopedKey child;
        ASSERT_EQ(Create(base.get(), name, child), 0);
    }
    for (const char16_t* name : {u"c", u"F", u"a"}) ASSERT_EQ(RegDeleteKeyW(base.get(), name), 0);
    {
        ScopedKey child;
        ASSERT_EQ(Create(base.get(), u"A", child), 0);
    }
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        char16_t name[16];
        DWORD units = 16;
        const LSTATUS status = RegEnumKeyExW(base.get(), index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (status != 0) {
            EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
            break;
        }
        names.emplace_back(name, units);
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"A", u"B", u"d", u"e"}));
}


// The names `enumerate` (RegEnumKeyExW or RegEnumValueW, its last four arguments null) gives for
// `base`, in enumeration order.
template <typename Enumerate>
std::vector<std::u16string> EnumeratedNames(HKEY base, Enumerate enumerate) {
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        char16_t name[16];
        DWORD units = 16;
        const LSTATUS status = enumerate(base, index, name, &units, nullptr, nullptr, nullptr, nullptr);
        if (status != 0) {
            EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
            return names;
        }
        names.emplace_back(name, units);
    }
}

std::vector<std::u16string> SubkeyNames(HKEY base) { return EnumeratedNames(base, RegEnumKeyExW); }
std::vector<std::u16string> ValueNames(HKEY base) { return EnumeratedNames(base, RegEnumValueW); }

std::u16string Folded(std::u16string name) {
    for (char16_t& unit : name) unit = unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
    return name;
}

// Keys and values added and removed in a random order, at the ends and in between, in either case,
// against a model: subkeys enumerate sorted without regard to case, values in the order first set, and
// every lookup finds what the model holds. 300 names take the values past their scanned list too.
TEST_F(LookupTest, KeysAndValuesAddedAndRemovedInAnyOrderMatchAModel) {
    ScopedKey base;
    ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Base", base), 0);
    std::mt19937 random(16);
    std::map<std::u16string, std::u16string> keys;  // folded name -> name as created
    std::vector<std::u16string> values;             // in the order first set, as first set
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE(step);
        std::u16string name = u"n" + std::u16string(1, static_cast<char16_t>(u'a' + random() % 20)) +
                              std::u16string(1, static_cast<char16_t>(u'a' + random() % 15));
        if (random() % 2 == 0) name = Folded(name);
        const std::u16string folded = Folded(name);
        const bool add = random() % 3 != 0;
        if (add) {
            ScopedKey child;
            ASSERT_EQ(Create(base.get(), name.c_str(), child), 0);
            keys.emplace(folded, name);
            ASSERT_EQ(SetDword(base.get(), name.c_str(), static_cast<DWORD>(step)), 0);
            const bool known = std::any_of(values.begin(), values.end(), [&](const auto& v) { return Folded(v) == folded; });
            if (!known) values.push_back(name);
        } else {
            const bool present = keys.erase(folded) != 0;
            EXPECT_EQ(RegDeleteKeyW(base.get(), name.c_str()), present ? 0 : ERROR_FILE_NOT_FOUND);
            const auto found = std::find_if(values.begin(), values.end(), [&](const auto& v) { return Folded(v) == folded; });
            EXPECT_EQ(RegDeleteValueW(base.get(), name.c_str()), found != values.end() ? 0 : ERROR_FILE_NOT_FOUND);
            if (found != values.end()) values.erase(found);
        }
        ScopedKey opened;
        EXPECT_EQ(Open(base.get(), Folded(name).c_str(), opened), add ? 0 : ERROR_FILE_NOT_FOUND);
        if (step % 100 == 0 || step == 2999) {
            std::vector<std::u16string> expected;
            for (const auto& [unused, created] : keys) expected.push_back(created);
            ASSERT_EQ(SubkeyNames(base.get()), expected);
            ASSERT_EQ(ValueNames(base.get()), values);
        }
    }
}

}  // namespace
}  // namespace registry_test
