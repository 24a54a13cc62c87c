// Registry fixtures shared by the test suites: registry-editor texts loaded into the host registry,
// canonical exports compared, and the event source as registering leaves it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/host_control.h"

namespace test_support {

inline constexpr char kRegistryHeader[] = "Windows Registry Editor Version 5.00\n\n";

inline constexpr char kEventLogKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog";
inline constexpr char kEventLogSystem[] = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System";
inline constexpr char kSourceKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Vorlen Network Service";
inline constexpr char16_t kSourceKey16[] =
    u"HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Vorlen Network Service";
// The four values of the source key in the order the registration script writes them.
inline constexpr const char* kSourceValues[] = {"CategoryCount", "CategoryMessageFile", "EventMessageFile",
                                                "TypesSupported"};

// The event log as a machine has it before the source is registered: the System log and another source.
inline const std::string kMachineEventLog =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System]\n"
    "\"MaxSize\"=dword:01400000\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Other Source]\n"
    "\"EventMessageFile\"=\"C:\\\\other.dll\"\n";

// A test fixture (over `Base`, a GoogleTest fixture) whose every test starts from an empty registry and
// ends with no key handle left open; it leaves the registry empty behind it.
template <typename Base = ::testing::Test>
class FreshRegistryTest : public Base {
protected:
    void SetUp() override { host::ResetRegistry(); }
    void TearDown() override {
        EXPECT_EQ(host::OpenHandleCount(), 0u);
        host::ResetRegistry();
    }
};

// Empties the registry and imports `document` (registry-editor text without its header line).
inline void LoadRegistry(const std::string& document) {
    host::ResetRegistry();
    std::string error;
    ASSERT_TRUE(host::ImportRegistryText(kRegistryHeader + document, &error)) << error << "\n" << document;
}

// The canonical export of a registry holding just `document`; leaves that registry behind.
inline std::string Canonical(const std::string& document) {
    LoadRegistry(document);
    return host::ExportRegistryText();
}

// Compares the registry now with the one `expected` describes; resets the registry to do so.
inline void ExpectRegistry(const std::string& expected, const std::string& context) {
    const std::string actual = host::ExportRegistryText();
    const std::string wanted = Canonical(expected);
    EXPECT_EQ(actual, wanted) << context << "\nACTUAL:\n" << actual << "EXPECTED:\n" << wanted;
}

// A registry-editor string of `text`: backslashes and quotes escaped.
inline std::string RegistryString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The registry-editor line of source value `index` (into kSourceValues) as registering from
// `libraryPath` writes it.
inline std::string SourceValueLine(int index, const std::string& libraryPath) {
    switch (index) {
        case 0: return "\"CategoryCount\"=dword:00000004\n";
        case 1: return "\"CategoryMessageFile\"=" + RegistryString(libraryPath) + "\n";
        case 2: return "\"EventMessageFile\"=" + RegistryString(libraryPath) + "\n";
        default: return "\"TypesSupported\"=dword:00000007\n";
    }
}

// The event source key and its four values as registering from `libraryPath` leaves them.
inline std::string RegisteredSource(const std::string& libraryPath) {
    std::string document = std::string("[") + kSourceKey + "]\n";
    for (int i = 0; i < 4; ++i) document += SourceValueLine(i, libraryPath);
    return document;
}

}  // namespace test_support
