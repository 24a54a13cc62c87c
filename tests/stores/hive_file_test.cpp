// The hive store's own reader and writer, in memory: subkey lists that stay sorted as Windows reads them
// while they grow and split, growth by whole bins, the pages a change yields and the times it records.
// Each result is read back by parsing its bytes here and by libhivex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "stores/hive_file.h"
#include "stores/hive_skeleton.h"
#include "tests/support/hive_cells.h"
#include "tests/support/hivex_file.h"

namespace {

using regscript::HiveFile;
using regscript::HiveNode;
using regscript::HiveValue;
using test_support::ReadLe;

constexpr std::size_t kFirstBin = 0x1000;

// A hive opened over bytes in memory; Commit lays the changes over them.
struct MemoryHive {
    std::string bytes;
    HiveFile hive;

    void Open() {
        regscript::HiveSource source;
        std::memcpy(source.baseBlock.data(), bytes.data(), source.baseBlock.size());
        source.read = [this](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
            if (offset > bytes.size() || size > bytes.size() - offset) return false;
            std::memcpy(out, bytes.data() + offset, size);
            return true;
        };
        std::string error;
        ASSERT_TRUE(hive.Open(std::move(source), bytes.size(), "hive", error)) << error;
    }
    void Commit() { bytes = regscript::WithChanges(bytes, hive); }
};

std::string EmptyHive(std::uint32_t minorVersion) {
    std::string bytes = regscript::EmptyHiveBytes(u"HIVE", 1000);
    test_support::WriteLe(bytes, 0x18, minorVersion, 4);
    std::uint32_t sum = 0;
    for (std::size_t at = 0; at < 0x1FC; at += 4) sum ^= ReadLe(bytes, at, 4);
    test_support::WriteLe(bytes, 0x1FC, sum, 4);
    return bytes;
}

// The upper case Windows compares names in, for the names these tests use (ASCII and Latin-1).
std::u16string Upper(std::u16string name) {
    for (char16_t& unit : name) {
        if ((unit >= u'a' && unit <= u'z') || (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7)) unit = static_cast<char16_t>(unit - 0x20);
    }
    return name;
}

// What the bytes hold as the root's subkey list, read here: each leaf's kind and its (name, hash or
// hint) entries in order.
struct Leaf {
    std::string kind;
    std::vector<std::pair<std::u16string, std::uint32_t>> entries;
};

std::u16string KeyName(const std::string& bytes, std::uint32_t cell) {
    const std::size_t record = kFirstBin + cell + 4;
    const std::size_t length = ReadLe(bytes, record + 0x48, 2);
    std::u16string name;
    const bool latin1 = (ReadLe(bytes, record + 0x02, 2) & 0x20) != 0;
    for (std::size_t i = 0; i < length; i += latin1 ? 1 : 2) {
        name.push_back(static_cast<char16_t>(ReadLe(bytes, record + 0x4C + i, latin1 ? 1 : 2)));
    }
    return name;
}

std::vector<Leaf> RootLeaves(const std::string& bytes, std::string& rootKind) {
    const std::size_t root = kFirstBin + ReadLe(bytes, 0x24, 4) + 4;
    const std::size_t list = kFirstBin + ReadLe(bytes, root + 0x1C, 4) + 4;
    rootKind = bytes.substr(list, 2);
    std::vector<std::size_t> leaves;
    if (rootKind == "ri") {
        for (std::size_t i = 0; i < ReadLe(bytes, list + 2, 2); ++i) leaves.push_back(kFirstBin + ReadLe(bytes, list + 4 + 4 * i, 4) + 4);
    } else {
        leaves.push_back(list);
    }
    std::vector<Leaf> result;
    for (const std::size_t leaf : leaves) {
        Leaf read{bytes.substr(leaf, 2), {}};
        const std::size_t step = read.kind == "li" ? 4 : 8;  // an li leaf keeps no hint
        for (std::size_t i = 0; i < ReadLe(bytes, leaf + 2, 2); ++i) {
            const auto cell = static_cast<std::uint32_t>(ReadLe(bytes, leaf + 4 + step * i, 4));
            read.entries.emplace_back(KeyName(bytes, cell), step == 8 ? static_cast<std::uint32_t>(ReadLe(bytes, leaf + 8 + step * i, 4)) : 0);
        }
        result.push_back(std::move(read));
    }
    return result;
}

// The file offsets of the root's subkey list leaves' contents (from their signature on).
std::vector<std::size_t> RootLeafCells(const std::string& bytes) {
    const std::size_t root = kFirstBin + ReadLe(bytes, 0x24, 4) + 4;
    const std::size_t list = kFirstBin + ReadLe(bytes, root + 0x1C, 4) + 4;
    if (bytes.compare(list, 2, "ri") != 0) return {list};
    std::vector<std::size_t> leaves;
    for (std::size_t i = 0; i < ReadLe(bytes, list + 2, 2); ++i) leaves.push_back(kFirstBin + ReadLe(bytes, list + 4 + 4 * i, 4) + 4);
    return leaves;
}

// Rewrites an lf or lh leaf in its own cell as the older li leaf of the same keys, which keeps no hint.
void MakeIndexLeaf(std::string& bytes, std::size_t leaf) {
    const std::size_t count = ReadLe(bytes, leaf + 2, 2);
    bytes.replace(leaf, 2, "li");
    for (std::size_t i = 0; i < count; ++i) test_support::WriteLe(bytes, leaf + 4 + 4 * i, ReadLe(bytes, leaf + 4 + 8 * i, 4), 4);
}

// What an lf leaf keeps beside a key: the low bytes of its name's first four units; an lh leaf: the
// hash of its upper-cased name.
std::uint32_t ExpectedExtra(const std::string& kind, const std::u16string& name) {
    std::uint32_t extra = 0;
    if (kind == "lh") {
        for (const char16_t unit : Upper(name)) extra = extra * 37 + unit;
    } else {
        for (std::size_t i = 0; i < 4 && i < name.size(); ++i) extra |= static_cast<std::uint32_t>(name[i] & 0xFF) << (8 * i);
    }
    return extra;
}

std::set<std::u16string> HivexChildren(const std::string& bytes) {
    const std::string path = (std::filesystem::temp_directory_path() / ("hive-file-test-" + std::to_string(::getpid()))).string();
    std::ofstream(path, std::ios::binary) << bytes;
    test_support::HivexFile hive;
    std::string error;
    std::vector<test_support::HiveChild> children;
    EXPECT_TRUE(hive.Open(path, error)) << error;
    EXPECT_TRUE(hive.Children(hive.Root(), children, error)) << error;
    std::filesystem::remove(path);
    std::set<std::u16string> names;
    for (const auto& child : children) names.insert(child.name);
    return names;
}

TEST(HiveSubkeyLists, StaySortedAsWindowsReadsThemWhileTheyGrowAndSplit) {
    for (const std::uint32_t minor : {3u, 5u}) {
        SCOPED_TRACE("minor version " + std::to_string(minor));
        MemoryHive memory{EmptyHive(minor), {}};
        std::vector<std::u16string> names;
        for (int i = 0; i < 1300; ++i) {
            std::u16string name = host::Utf16FromUtf8((i % 3 == 0 ? "key" : i % 3 == 1 ? "Key" : "\xC3\xA4rger") + std::to_string(i));
            names.push_back(name);
        }
        std::shuffle(names.begin(), names.end(), std::mt19937(7));
        std::set<std::u16string> added;
        // Three runs, each adding to what the one before committed: leaves fill, split and take more.
        for (std::size_t round = 0; round < 3; ++round) {
            memory.Open();
            memory.hive.SetWriteTime(2000);
            for (std::size_t i = round * names.size() / 3; i < (round + 1) * names.size() / 3; ++i) {
                HiveNode child = 0;
                std::string error;
                ASSERT_TRUE(memory.hive.AddChild(memory.hive.Root(), names[i], child, error)) << error;
                added.insert(names[i]);
            }
            memory.Commit();

            std::string rootKind;
            const std::vector<Leaf> leaves = RootLeaves(memory.bytes, rootKind);
            std::vector<std::u16string> listed;
            for (const Leaf& leaf : leaves) {
                EXPECT_EQ(leaf.kind, minor > 4 ? "lh" : "lf");
                for (const auto& [name, extra] : leaf.entries) {
                    listed.push_back(name);
                    if (minor > 4) {
                        std::uint32_t hash = 0;
                        for (const char16_t unit : Upper(name)) hash = hash * 37 + unit;
                        EXPECT_EQ(extra, hash) << host::Utf8FromUtf16(name);
                    } else {
                        EXPECT_EQ(extra & 0xFF, static_cast<std::uint32_t>(name[0] & 0xFF));
                    }
                }
            }
            EXPECT_EQ(rootKind, added.size() > 500 ? "ri" : leaves[0].kind);
            ASSERT_EQ(listed.size(), added.size());
            for (std::size_t i = 1; i < listed.size(); ++i) {
                EXPECT_LT(Upper(listed[i - 1]), Upper(listed[i])) << "at " << i;
            }
            EXPECT_EQ(HivexChildren(memory.bytes), added);
        }
    }
}

// A subkey is found by binary search of its parent's list, as Windows finds it, in every kind of list
// a hive holds; the search reads only the keys it compares, and adding a key goes where the search
// looks for it. li leaves (older hives) keep no hint: the one a key is added to is written again as
// the writer's kind, its hints worked out; lf and lh leaves keep their kind and stored entries.
struct ListShape {
    const char* name;
    std::uint32_t minor;
    int keys;
    bool liLeaves;  // the writer's leaves rewritten as li leaves
    const char* rootKind;
};

const ListShape kListShapes[] = {
    {"OneLfLeaf", 3, 300, false, "lf"},
    {"OneLhLeaf", 5, 300, false, "lh"},
    {"RiOfLhLeaves", 5, 1300, false, "ri"},
    {"OneLiLeaf", 3, 300, true, "li"},
    {"RiOfLiLeaves", 5, 1300, true, "ri"},
};

TEST(HiveSubkeyLists, AreSearchedAsWindowsSearchesThemInEveryKindOfList) {
    for (const ListShape& shape : kListShapes) {
        SCOPED_TRACE(shape.name);
        MemoryHive memory{EmptyHive(shape.minor), {}};
        std::vector<std::u16string> names;
        for (int i = 0; i < shape.keys; ++i) names.push_back(host::Utf16FromUtf8((i % 2 == 0 ? "key" : "K\xC3\xA9y") + std::to_string(i)));
        std::shuffle(names.begin(), names.end(), std::mt19937(11));
        memory.Open();
        std::string error;
        for (const std::u16string& name : names) {
            HiveNode child = 0;
            ASSERT_TRUE(memory.hive.AddChild(memory.hive.Root(), name, child, error)) << error;
        }
        memory.Commit();
        if (shape.liLeaves) {
            for (const std::size_t leaf : RootLeafCells(memory.bytes)) MakeIndexLeaf(memory.bytes, leaf);
        }
        std::string rootKind;
        ASSERT_EQ(RootLeaves(memory.bytes, rootKind).size() > 1, std::string(shape.rootKind) == "ri");
        ASSERT_EQ(rootKind, shape.rootKind);
        memory.Open();

        std::vector<regscript::HiveChild> children;
        ASSERT_TRUE(memory.hive.Children(memory.hive.Root(), children, error)) << error;
        ASSERT_EQ(children.size(), names.size());
        // Found in any case, with its stored name, reading about twice the list's binary logarithm of keys.
        const std::size_t bound = 2 * static_cast<std::size_t>(std::bit_width(names.size())) + 2;
        for (const regscript::HiveChild& child : children) {
            for (const std::u16string& asked : {child.name, Upper(child.name)}) {
                regscript::HiveChild found;
                std::vector<std::u16string> read;
                ASSERT_TRUE(memory.hive.FindChild(memory.hive.Root(), asked, found, error, &read)) << error;
                EXPECT_EQ(found.node, child.node) << host::Utf8FromUtf16(asked);
                EXPECT_EQ(found.name, child.name);
                EXPECT_LE(read.size(), bound) << host::Utf8FromUtf16(asked);
            }
        }
        for (const std::u16string absent : {u"!", u"zzz", u"key1!", u"key", u"key00"}) {
            regscript::HiveChild found;
            ASSERT_TRUE(memory.hive.FindChild(memory.hive.Root(), absent, found, error)) << error;
            EXPECT_EQ(found.node, 0u) << host::Utf8FromUtf16(absent);
        }

        // Added before the first key, among them and after the last: each found, the list in order.
        std::set<std::u16string> expected(names.begin(), names.end());
        for (const std::u16string added : {u"!first", u"key1!", u"zzz"}) {
            HiveNode child = 0;
            ASSERT_TRUE(memory.hive.AddChild(memory.hive.Root(), added, child, error)) << error;
            regscript::HiveChild found;
            ASSERT_TRUE(memory.hive.FindChild(memory.hive.Root(), added, found, error)) << error;
            EXPECT_EQ(found.node, child);
            expected.insert(added);
        }
        HiveNode again = 0;
        EXPECT_FALSE(memory.hive.AddChild(memory.hive.Root(), u"KEY0", again, error)) << "a second KEY0 added";
        memory.Commit();
        std::vector<std::u16string> listed;
        for (const Leaf& leaf : RootLeaves(memory.bytes, rootKind)) {
            const std::string writers = shape.minor > 4 ? "lh" : "lf";
            EXPECT_TRUE(leaf.kind == writers || (shape.liLeaves && leaf.kind == "li")) << leaf.kind;
            for (const auto& [name, extra] : leaf.entries) {
                listed.push_back(name);
                if (leaf.kind != "li") {
                    EXPECT_EQ(extra, ExpectedExtra(leaf.kind, name)) << host::Utf8FromUtf16(name);
                }
            }
        }
        ASSERT_EQ(listed.size(), expected.size());
        for (std::size_t i = 1; i < listed.size(); ++i) EXPECT_LT(Upper(listed[i - 1]), Upper(listed[i])) << "at " << i;
        EXPECT_EQ(HivexChildren(memory.bytes), expected);
    }
}

// A list out of order hides keys from the search, as it does on Windows; listing all still shows them.
TEST(HiveSubkeyLists, OutOfOrderHidesKeysFromTheSearch) {
    MemoryHive memory{EmptyHive(5), {}};
    memory.Open();
    std::string error;
    for (const std::u16string name : {u"Alpha", u"Bravo", u"Charlie"}) {
        HiveNode child = 0;
        ASSERT_TRUE(memory.hive.AddChild(memory.hive.Root(), name, child, error)) << error;
    }
    memory.Commit();
    // Charlie, Bravo, Alpha: the first and last entries (node and hash) change places.
    const std::size_t leaf = RootLeafCells(memory.bytes).at(0);
    const std::string first = memory.bytes.substr(leaf + 4, 8);
    memory.bytes.replace(leaf + 4, 8, memory.bytes, leaf + 20, 8);
    memory.bytes.replace(leaf + 20, 8, first);
    memory.Open();

    const std::pair<std::u16string, bool> searches[] = {{u"Alpha", false}, {u"Bravo", true}, {u"Charlie", false}};
    for (const auto& [name, found] : searches) {
        regscript::HiveChild child;
        ASSERT_TRUE(memory.hive.FindChild(memory.hive.Root(), name, child, error)) << error;
        EXPECT_EQ(child.node != 0, found) << host::Utf8FromUtf16(name);
    }
    std::vector<regscript::HiveChild> children;
    ASSERT_TRUE(memory.hive.Children(memory.hive.Root(), children, error)) << error;
    EXPECT_EQ(children.size(), 3u);
}

// The FILETIME a key records as its last write.
std::uint64_t KeyTime(const std::string& bytes, HiveNode node) {
    return ReadLe(bytes, kFirstBin + node + 8, 4) | static_cast<std::uint64_t>(ReadLe(bytes, kFirstBin + node + 12, 4)) << 32;
}

HiveNode Child(const HiveFile& hive, HiveNode parent, std::u16string_view name) {
    std::vector<regscript::HiveChild> children;
    std::string error;
    EXPECT_TRUE(hive.Children(parent, children, error)) << error;
    for (const auto& child : children) {
        if (child.name == name) return child.node;
    }
    ADD_FAILURE() << "no key " << host::Utf8FromUtf16(name);
    return 0;
}

TEST(HiveWrites, ChangedKeysTakeTheRunsTimeAndTheBaseBlockKeepsItsOwn) {
    MemoryHive memory;
    std::string error;
    ASSERT_TRUE(regscript::SystemHiveBytes(u"SYSTEM", 1000, memory.bytes, error)) << error;
    const std::string baseTime = memory.bytes.substr(0x0C, 8);
    memory.Open();
    memory.hive.SetWriteTime(5000);
    const HiveNode set = Child(memory.hive, memory.hive.Root(), u"ControlSet001");
    const HiveNode services = Child(memory.hive, set, u"Services");
    const HiveNode eventLog = Child(memory.hive, services, u"EventLog");
    HiveNode added = 0;
    ASSERT_TRUE(memory.hive.AddChild(services, u"Added", added, error)) << error;
    ASSERT_TRUE(memory.hive.SetValues(eventLog, {{u"Level", 4, {1, 0, 0, 0}}}, error)) << error;
    memory.Commit();

    EXPECT_EQ(KeyTime(memory.bytes, added), 5000u);
    EXPECT_EQ(KeyTime(memory.bytes, services), 5000u);   // a subkey added
    EXPECT_EQ(KeyTime(memory.bytes, eventLog), 5000u);   // its values set
    EXPECT_EQ(KeyTime(memory.bytes, set), 1000u);        // untouched
    EXPECT_EQ(memory.bytes.substr(0x0C, 8), baseTime);
}

TEST(HiveWrites, GrowByWholeBinsAndYieldOnlyThePagesTheyChange) {
    for (const std::uint32_t minor : {3u, 5u}) {
        SCOPED_TRACE("minor version " + std::to_string(minor));
        MemoryHive memory{EmptyHive(minor), {}};
        const std::string before = memory.bytes;
        memory.Open();
        // Larger than the first bin's free cell, and (in the newer format) than one big-data segment.
        const HiveValue large{u"Large", 3, std::vector<std::uint8_t>(40000, 0x5A)};
        std::string error;
        ASSERT_TRUE(memory.hive.SetValues(memory.hive.Root(), {large, {u"Small", 4, {7, 0, 0, 0}}}, error)) << error;
        const std::uint32_t binsSize = memory.hive.BinsSize();
        EXPECT_GT(binsSize, 4096u);
        EXPECT_EQ(binsSize % 4096, 0u);
        const regscript::HivePages pages = memory.hive.ChangedPages();
        memory.Commit();
        ASSERT_EQ(memory.bytes.size(), kFirstBin + binsSize);
        // Every page that differs is among the changed pages, and every new page is.
        for (std::uint32_t page = 0; page < binsSize; page += 4096) {
            const bool differs = page >= before.size() - kFirstBin ||
                                 memory.bytes.compare(kFirstBin + page, 4096, before, kFirstBin + page, 4096) != 0;
            EXPECT_EQ(pages.count(page) != 0, differs) << "page " << page;
        }
        // Each new bin is a whole bin: its header names its own place and a size in whole pages.
        for (std::size_t at = kFirstBin; at < memory.bytes.size(); at += ReadLe(memory.bytes, at + 8, 4)) {
            ASSERT_EQ(memory.bytes.compare(at, 4, "hbin"), 0) << at;
            ASSERT_EQ(ReadLe(memory.bytes, at + 4, 4), at - kFirstBin);
            ASSERT_EQ(ReadLe(memory.bytes, at + 8, 4) % 4096, 0u);
        }

        const std::string path = (std::filesystem::temp_directory_path() / ("hive-grow-test-" + std::to_string(::getpid()))).string();
        std::ofstream(path, std::ios::binary) << memory.bytes;
        test_support::HivexFile hivex;
        std::vector<HiveValue> values;
        ASSERT_TRUE(hivex.Open(path, error)) << error;
        ASSERT_TRUE(hivex.Values(hivex.Root(), values, error)) << error;
        std::filesystem::remove(path);
        ASSERT_EQ(values.size(), 2u);
        EXPECT_EQ(values[0], large);
        // Read again by our own reader from what was committed.
        MemoryHive again{memory.bytes, {}};
        again.Open();
        ASSERT_TRUE(again.hive.Values(again.hive.Root(), values, error)) << error;
        EXPECT_EQ(values[0], large);
    }
}

}  // namespace
