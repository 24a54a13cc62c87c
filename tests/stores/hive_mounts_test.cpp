// A mounted hive brings in each key on a call's path by looking it up in its parent's list, and a key's
// subkeys only when a call counts, lists or deletes them: whatever calls a run makes, the hive it
// commits holds each key once, as the run left it. Calls are made in this process through the
// registry functions; the committed hive is listed by libhivex.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "stores/hive_file.h"
#include "stores/hive_mounts.h"
#include "stores/hive_skeleton.h"
#include "tests/support/hivex_file.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace platform;

constexpr int kServices = 50;

std::u16string Service(int number) { return u"Svc" + host::Utf16FromUtf8(std::to_string(100 + number)); }

// A SYSTEM hive of the skeleton's keys and kServices services beside EventLog.
std::string MakeHive(const std::filesystem::path& folder) {
    std::string bytes;
    std::string error;
    EXPECT_TRUE(regscript::SystemHiveBytes(u"SYSTEM", 1000, bytes, error)) << error;
    regscript::HiveSource source;
    std::memcpy(source.baseBlock.data(), bytes.data(), source.baseBlock.size());
    source.read = [&bytes](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, size);
        return true;
    };
    regscript::HiveFile hive;
    EXPECT_TRUE(hive.Open(std::move(source), bytes.size(), "SYSTEM", error)) << error;
    regscript::HiveChild set;
    regscript::HiveChild services;
    EXPECT_TRUE(hive.FindChild(hive.Root(), u"ControlSet001", set, error) && hive.FindChild(set.node, u"Services", services, error)) << error;
    for (int i = 0; i < kServices; ++i) {
        regscript::HiveNode node = 0;
        EXPECT_TRUE(hive.AddChild(services.node, Service(i), node, error)) << error;
    }
    const std::string path = (folder / "SYSTEM").string();
    std::ofstream(path, std::ios::binary) << regscript::WithChanges(bytes, hive);
    return path;
}

// Every key of the hive as libhivex reads it ("/A/B"), and every value ("/A/B=Name"), repeats kept.
std::multiset<std::string> Listing(const std::string& path) {
    test_support::HivexFile hive;
    std::string error;
    EXPECT_TRUE(hive.Open(path, error)) << error;
    std::multiset<std::string> lines;
    std::vector<std::pair<test_support::HiveNode, std::string>> pending{{hive.Root(), ""}};
    while (!pending.empty()) {
        const auto [node, name] = pending.back();
        pending.pop_back();
        lines.insert(name.empty() ? "/" : name);
        std::vector<test_support::HiveChild> children;
        std::vector<regscript::HiveValue> values;
        EXPECT_TRUE(hive.Children(node, children, error) && hive.Values(node, values, error)) << error;
        for (const auto& value : values) lines.insert(name + "=" + host::Utf8FromUtf16(value.name));
        for (const auto& child : children) pending.emplace_back(child.node, name + "/" + host::Utf8FromUtf16(child.name));
    }
    return lines;
}

HKEY Create(const char16_t* path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS)
        << host::Utf8FromUtf16(path);
    return key;
}

void SetAndClose(HKEY key, const char16_t* valueName) {
    const BYTE data[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(key, valueName, 0, REG_DWORD, data, sizeof data), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

struct CallsRow {
    const char* name;
    std::function<void()> calls;
    std::vector<std::string> added;
    std::vector<std::string> removed;
};

const CallsRow kCallsRows[] = {
    {"SeveralNewPartsInOneCreate", [] { EXPECT_EQ(RegCloseKey(Create(u"SYSTEM\\CurrentControlSet\\Services\\A\\B\\C")), ERROR_SUCCESS); },
     {"/ControlSet001/Services/A", "/ControlSet001/Services/A/B", "/ControlSet001/Services/A/B/C"}, {}},
    {"SeveralKnownPartsInOneOpen",
     [] {
         HKEY key = nullptr;
         ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\System", 0, KEY_ALL_ACCESS, &key),
                   ERROR_SUCCESS);
         SetAndClose(key, u"Set");
     },
     {"/ControlSet001/Services/EventLog/System=Set"}, {}},
    // A service reached first, then its parent's subkeys listed and counted: each once, all of them.
    {"ListedAfterOneWasReached",
     [] {
         EXPECT_EQ(RegCloseKey(Create(u"SYSTEM\\CurrentControlSet\\Services\\Svc110\\New")), ERROR_SUCCESS);
         HKEY services = nullptr;
         ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services", 0, KEY_READ, &services), ERROR_SUCCESS);
         std::set<std::u16string> names;
         char16_t name[256];
         for (DWORD index = 0;; ++index) {
             DWORD units = 256;
             if (RegEnumKeyExW(services, index, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
             EXPECT_TRUE(names.insert(std::u16string(name, units)).second) << host::Utf8FromUtf16(name);
         }
         DWORD count = 0;
         EXPECT_EQ(RegQueryInfoKeyW(services, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr),
                   ERROR_SUCCESS);
         EXPECT_EQ(names.size(), kServices + 1u);
         EXPECT_EQ(count, kServices + 1u);
         EXPECT_EQ(RegCloseKey(services), ERROR_SUCCESS);
     },
     {"/ControlSet001/Services/Svc110/New"}, {}},
    // One key deleted and made again with a value, another deleted: a deletion is of a key the run knew.
    {"DeletedAndMadeAgain",
     [] {
         EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Svc120"), ERROR_SUCCESS);
         SetAndClose(Create(u"SYSTEM\\CurrentControlSet\\Services\\Svc120"), u"Again");
         EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Svc121"), ERROR_SUCCESS);
         // Refused while it has a subkey, as Windows refuses it: EventLog's subkeys are read for it.
         EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog"), ERROR_ACCESS_DENIED);
     },
     {"/ControlSet001/Services/Svc120=Again"}, {"/ControlSet001/Services/Svc121"}},
};

TEST(HiveMountCalls, LeaveEachKeyOnceAsTheRunLeftIt) {
    for (const CallsRow& row : kCallsRows) {
        SCOPED_TRACE(row.name);
        const test_support::TempFolder folder("hive-mounts-test");
        const std::string path = MakeHive(folder.Path());
        std::multiset<std::string> expected = Listing(path);
        for (const std::string& line : row.removed) EXPECT_EQ(expected.erase(line), 1u) << line;
        expected.insert(row.added.begin(), row.added.end());

        host::ResetRegistry();
        std::string error;
        {
            regscript::HiveMounts hives;
            ASSERT_TRUE(hives.Open({"HKEY_LOCAL_MACHINE\\SYSTEM=" + path}, std::chrono::milliseconds(0), error)) << error;
            hives.Clear();
            ASSERT_TRUE(hives.Mount(error)) << error;
            row.calls();
            ASSERT_TRUE(hives.Unmount(error) && hives.Stage(error) && hives.Publish(error)) << error;
        }
        EXPECT_EQ(Listing(path), expected);
    }
}

}  // namespace
