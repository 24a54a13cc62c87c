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

// The registry upcases with the system's table, in which the capital of \u00FF is \u0178, outside Latin-1.
TEST_F(LookupTest, SmallYWithDiaeresisNamesTheKeyOfItsCapital) {
    {
        ScopedKey created;
        ScopedKey opened;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Y\u0178", created), 0);
        EXPECT_EQ(Open(HKEY_CURRENT_USER, u"y\u00FF", opened), 0);
    }
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"y\u00FF"), 0);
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

// What a key holds by the model: subkeys sorted without regard to case, values in the order first set.
struct Model {
    std::map<std::u16string, std::u16string> keys;        // folded name -> name as created
    std::map<std::u16string, std::uint64_t> valueStamps;  // folded name -> when first set
    std::map<std::uint64_t, std::u16string> values;       // when first set -> name as first set
    std::uint64_t clock = 0;

    void Add(const std::u16string& name) {
        const std::u16string folded = Folded(name);
        keys.emplace(folded, name);
        if (valueStamps.emplace(folded, clock).second) values.emplace(clock++, name);
    }
    // Whether the key and the value were there.
    std::pair<bool, bool> Remove(const std::u16string& name) {
        const std::u16string folded = Folded(name);
        const bool key = keys.erase(folded) != 0;
        const auto stamp = valueStamps.find(folded);
        if (stamp == valueStamps.end()) return {key, false};
        values.erase(stamp->second);
        valueStamps.erase(stamp);
        return {key, true};
    }
    std::vector<std::u16string> KeyNames() const {
        std::vector<std::u16string> names;
        for (const auto& [unused, created] : keys) names.push_back(created);
        return names;
    }
    std::vector<std::u16string> ValueNames() const {
        std::vector<std::u16string> names;
        for (const auto& [unused, set] : values) names.push_back(set);
        return names;
    }
};

// One phase of random steps: how many, and the share of them that add a key and a value (the rest
// remove both).
struct Phase {
    int steps;
    unsigned addPercent;
};

struct RandomCase {
    const char* name;
    unsigned letters;  // of the alphabet, for each of `units` random units after "n"
    unsigned units;
    std::vector<Phase> phases;
};

// Keys and values added and removed in a random order, at the ends and in between, in either case,
// against the model: every lookup finds what the model holds and both enumerate as the model does
// after every phase and every 1000 steps. The small case stays within one node of the subkey index
// and crosses the values' scan limit back and forth; the large one grows the index three levels deep
// and shrinks it back, through every split and merge, and leaves gaps among thousands of values.
TEST_F(LookupTest, KeysAndValuesAddedAndRemovedInAnyOrderMatchAModel) {
    const RandomCase cases[] = {
        {"300 names", 20, 2, {{3000, 67}}},
        {"17576 names", 26, 3, {{30000, 90}, {20000, 50}, {40000, 10}, {10000, 60}}},
    };
    for (const RandomCase& test : cases) {
        SCOPED_TRACE(test.name);
        host::ResetRegistry();
        ScopedKey base;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Base", base), 0);
        std::mt19937 random(16);
        Model model;
        int step = 0;
        for (const Phase& phase : test.phases) {
            for (int i = 0; i < phase.steps; ++i, ++step) {
                std::u16string name = u"n";
                for (unsigned unit = 0; unit < test.units; ++unit) {
                    name.push_back(static_cast<char16_t>(u'a' + random() % test.letters));
                }
                if (random() % 2 == 0) name = Folded(name);
                const bool add = random() % 100 < phase.addPercent;
                if (add) {
                    ScopedKey child;
                    ASSERT_EQ(Create(base.get(), name.c_str(), child), 0) << step;
                    ASSERT_EQ(SetDword(base.get(), name.c_str(), static_cast<DWORD>(step)), 0) << step;
                    model.Add(name);
                } else {
                    const auto [key, value] = model.Remove(name);
                    ASSERT_EQ(RegDeleteKeyW(base.get(), name.c_str()), key ? 0 : ERROR_FILE_NOT_FOUND) << step;
                    ASSERT_EQ(RegDeleteValueW(base.get(), name.c_str()), value ? 0 : ERROR_FILE_NOT_FOUND) << step;
                }
                ScopedKey opened;
                ASSERT_EQ(Open(base.get(), Folded(name).c_str(), opened), add ? 0 : ERROR_FILE_NOT_FOUND) << step;
                if (i % 1000 == 999 || i + 1 == phase.steps) {
                    ASSERT_EQ(SubkeyNames(base.get()), model.KeyNames()) << step;
                    ASSERT_EQ(ValueNames(base.get()), model.ValueNames()) << step;
                }
            }
        }
    }
}

enum class Order { Ascending, Descending, Alternating };

// The names K00000 ... in `order`: alternating takes one from each end in turn, ending in the middle.
std::vector<std::u16string> OrderedNames(std::size_t count, Order order) {
    std::vector<std::u16string> names;
    for (std::size_t i = 0; i < count; ++i) {
        std::u16string digits = u"00000";
        for (std::size_t at = 5, rest = i; at-- > 0; rest /= 10) digits[at] = static_cast<char16_t>(u'0' + rest % 10);
        names.push_back(u"K" + digits);
    }
    if (order == Order::Descending) std::reverse(names.begin(), names.end());
    if (order == Order::Alternating) {
        std::vector<std::u16string> taken;
        for (std::size_t low = 0, high = count; low < high;) {
            taken.push_back(names[low++]);
            if (low < high) taken.push_back(names[--high]);
        }
        names = taken;
    }
    return names;
}

// Keys created and removed from either end of the order fill and empty the subkey index through
// its end splits and merges; enumeration stays sorted and every key is found until removed, and
// values set in that order enumerate in it.
TEST_F(LookupTest, KeysAddedAndRemovedAtTheEndsEnumerateInOrder) {
    constexpr std::size_t kCount = 20000;
    const struct {
        Order create;
        Order remove;
    } cases[] = {
        {Order::Ascending, Order::Ascending},    {Order::Ascending, Order::Descending},
        {Order::Descending, Order::Ascending},   {Order::Descending, Order::Descending},
        {Order::Alternating, Order::Alternating},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(static_cast<int>(test.create) * 10 + static_cast<int>(test.remove));
        host::ResetRegistry();
        ScopedKey base;
        ASSERT_EQ(Create(HKEY_CURRENT_USER, u"Base", base), 0);
        const std::vector<std::u16string> created = OrderedNames(kCount, test.create);
        for (const std::u16string& name : created) {
            ScopedKey child;
            ASSERT_EQ(Create(base.get(), name.c_str(), child), 0);
            ASSERT_EQ(SetDword(base.get(), name.c_str(), 1), 0);
        }
        EXPECT_EQ(SubkeyNames(base.get()), OrderedNames(kCount, Order::Ascending));
        EXPECT_EQ(ValueNames(base.get()), created);
        const std::vector<std::u16string> removed = OrderedNames(kCount, test.remove);
        for (std::size_t i = 0; i < kCount; ++i) {
            ASSERT_EQ(RegDeleteKeyW(base.get(), removed[i].c_str()), 0) << i;
            ASSERT_EQ(RegDeleteValueW(base.get(), removed[i].c_str()), 0) << i;
            if (i == kCount / 2) {
                std::vector<std::u16string> rest(removed.begin() + static_cast<std::ptrdiff_t>(i) + 1, removed.end());
                std::sort(rest.begin(), rest.end());
                ASSERT_EQ(SubkeyNames(base.get()), rest);
                ScopedKey left;
                EXPECT_EQ(Open(base.get(), rest.front().c_str(), left), 0);
                ScopedKey gone;
                EXPECT_EQ(Open(base.get(), removed[i].c_str(), gone), ERROR_FILE_NOT_FOUND);
            }
        }
        EXPECT_EQ(SubkeyNames(base.get()), std::vector<std::u16string>{});
        EXPECT_EQ(ValueNames(base.get()), std::vector<std::u16string>{});
    }
}

}  // namespace
}  // namespace registry_test
