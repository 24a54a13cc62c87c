// The hive store's own reader and writer, in memory: subkey lists that stay sorted as Windows reads them
// while they grow and split, growth by whole bins, the pages a change yields and the times it records.
// Each result is read back by parsing its bytes here and by libhivex.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
        for (std::size_t i = 0; i < ReadLe(bytes, leaf + 2, 2); ++i) {
            const auto cell = static_cast<std::uint32_t>(ReadLe(bytes, leaf + 4 + 8 * i, 4));
            read.entries.emplace_back(KeyName(bytes, cell), static_cast<std::uint32_t>(ReadLe(bytes, leaf + 8 + 8 * i, 4)));
        }
        result.push_back(std::move(read));
    }
    return result;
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
