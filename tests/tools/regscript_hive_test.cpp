// regscript with registry hive files: registering into a SYSTEM hive through CurrentControlSet, hives
// that are refused, new hives, and a commit cut short; every hive is read back with an independent reader.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/host_control.h"
#include "tests/support/hive_cells.h"
#include "tests/support/hive_log_writer.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/win64_dll.h"
#include "tests/tools/regscript_process.h"
#include "tests/support/hivex_file.h"

extern char** environ;

namespace regscript_test {
namespace {

using HiveFile = test_support::HivexFile;
using test_support::HiveNode;
using regscript::HiveValue;

constexpr char kWindowsPath[] = "C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll";
constexpr char kMount[] = "HKEY_LOCAL_MACHINE\\SYSTEM";
constexpr char kSourceInHive[] = "/ControlSet002/Services/EventLog/System/Vorlen Network Service";

std::string ScriptPath() { return std::string(VORLEN_SOURCE_DIR) + "/resources/registration_script.txt"; }

std::vector<std::uint8_t> Bytes(std::u16string_view text, bool terminated = true) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

std::vector<std::uint8_t> Number(std::uint64_t value, int bytes) {
    std::vector<std::uint8_t> data;
    for (int i = 0; i < bytes; ++i) data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return data;
}

// One key of a fixture hive: its path below the root and its values.
struct HiveKey {
    std::u16string path;
    std::vector<HiveValue> values;
};

HiveNode FindOrAdd(HiveFile& hive, std::u16string_view path) {
    HiveNode node = hive.Root();
    std::string error;
    while (!path.empty()) {
        const std::size_t cut = path.find(u'\\');
        const std::u16string name(path.substr(0, cut));
        std::vector<test_support::HiveChild> children;
        EXPECT_TRUE(hive.Children(node, children, error)) << error;
        const auto found = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.name == name; });
        if (found != children.end()) {
            node = found->node;
        } else {
            EXPECT_TRUE(hive.AddChild(node, name, node, error)) << error;
        }
        path = cut == std::u16string_view::npos ? std::u16string_view() : path.substr(cut + 1);
    }
    return node;
}

// A SYSTEM hive written by `hive new --system`, then given `keys` through libhivex.
std::string MakeHive(const ScratchFolder& folder, const std::string& name, const std::vector<HiveKey>& keys) {
    const std::string path = (folder.Path() / name).string();
    const ToolResult made = RunTool({"hive", "new", "--system", path});
    EXPECT_EQ(made.exitStatus, 0) << made.err;
    HiveFile hive;
    std::string error;
    EXPECT_TRUE(hive.Open(path, error)) << error;
    for (const HiveKey& key : keys) {
        const HiveNode node = FindOrAdd(hive, key.path);
        if (!key.values.empty()) {
            EXPECT_TRUE(hive.SetValues(node, key.values, error)) << error;
        }
    }
    EXPECT_TRUE(hive.CommitTo(path, error)) << error;
    return path;
}

// The tests' SYSTEM hive: the current control set is 2; set 1 and values of types the engine never
// writes, with names beyond ASCII, must come through untouched.
const std::vector<HiveKey> kSystemHive = {
    {u"Select", {{u"Current", 4, Number(2, 4)}, {u"Default", 4, Number(2, 4)}, {u"Failed", 4, Number(0, 4)},
                 {u"LastKnownGood", 4, Number(1, 4)}}},
    {u"ControlSet001\\Services\\EventLog\\System", {{u"Marker", 1, Bytes(u"set one")}}},
    {u"ControlSet002\\Services\\EventLog\\System",
     {{u"File", 2, Bytes(u"%SystemRoot%\\System32\\Winevt\\Logs\\System.evtx")},
      {u"MaxSize", 11, Number(0x1400000, 8)},
      {u"Sources", 7, Bytes(u"Service Control Manager\0EventLog\0", true)}}},
    {u"ControlSet002\\Services\\EventLog\\System\\Existing Source", {{u"TypesSupported", 4, Number(7, 4)}}},
    {u"ControlSet002\\Services\\Ünïcødé Dienst", {{u"Größe", 4, Number(42, 4)}, {u"", 3, {1, 2, 3}}}},
};

// Standard output of a shell command, which must succeed.
std::string CommandOutput(const std::string& command) {
    std::string output;
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return output;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

// The hive as reglookup reads it: one "PATH,TYPE,VALUE" line per key and value, times left out.
std::set<std::string> Listing(const std::string& hive) {
    std::set<std::string> lines;
    std::size_t start = 0;
    const std::string output = CommandOutput("reglookup '" + hive + "'");
    while (start < output.size()) {
        const std::size_t end = std::min(output.find('\n', start), output.size());
        const std::string line = output.substr(start, end - start);
        lines.insert(line.substr(0, line.rfind(',')));
        start = end + 1;
    }
    return lines;
}

// What registering from `path` adds to the hive, as reglookup lists it.
std::set<std::string> SourceLines(const std::string& path) {
    const std::string key = kSourceInHive;
    return {key + ",KEY,", key + "/CategoryCount,DWORD,0x00000004", key + "/CategoryMessageFile,SZ," + path,
            key + "/EventMessageFile,SZ," + path, key + "/TypesSupported,DWORD,0x00000007"};
}

std::set<std::string> Joined(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The names in `folder` other than the hive `name` and its two logs: what a run must never leave there.
std::set<std::string> FilesBesideTheHive(const ScratchFolder& folder, const std::string& name = "SYSTEM") {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) names.insert(entry.path().filename().string());
    for (const std::string& own : {name, name + ".LOG1", name + ".LOG2"}) names.erase(own);
    return names;
}

std::string HiveOption(const std::string& hive) { return std::string(kMount) + "=" + hive; }


// Whether the hive's base block says it needs no recovery (its two sequence numbers agree).
bool IsClean(const std::string& bytes) { return bytes.size() >= 12 && bytes.compare(4, 4, bytes, 8, 4) == 0; }

// The ways of registering into a hive: the script run as it stands, and the modules' own registration.
struct Registration {
    const char* name;
    std::vector<std::string> registerArguments;  // before --hive
    std::vector<std::string> unregisterArguments;
    std::string target;
    std::string registeredPath;
};

void PrintTo(const Registration& row, std::ostream* out) { *out << row.name; }

std::vector<Registration> Registrations() {
    std::vector<Registration> rows;
    rows.push_back({"Script",
                    {"run", "--define", std::string("MODULE_RAW=") + kWindowsPath},
                    {"run", "--unregister", "--define", std::string("MODULE_RAW=") + kWindowsPath},
                    ScriptPath(),
                    kWindowsPath});
#ifdef VORLEN_HOST_LIBRARY
    rows.push_back({"HostLibrary", {"register"}, {"unregister"}, VORLEN_HOST_LIBRARY, VORLEN_HOST_LIBRARY});
#endif
    const auto dll = test_support::Win64Dll();
    // The DLL's own code, run by the image loader, and its script resource run by the host engine.
    rows.push_back({"Win64Dll", {"register", "--as", kWindowsPath}, {"unregister", "--as", kWindowsPath},
                    dll ? dll->string() : "", kWindowsPath});
    rows.push_back({"Win64DllScript", {"register", "--read-script", "--as", kWindowsPath},
                    {"unregister", "--read-script", "--as", kWindowsPath}, dll ? dll->string() : "", kWindowsPath});
    return rows;
}

std::vector<std::string> With(std::vector<std::string> arguments, const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

class HiveRegistration : public testing::TestWithParam<Registration> {
protected:
    void SetUp() override {
        if (GetParam().target.empty()) GTEST_SKIP() << test_support::kNoWin64Dll;
    }
};

TEST_P(HiveRegistration, WritesTheFourValuesUnderTheCurrentSetAndUnregisteringTakesThemAway) {
    const Registration& row = GetParam();
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::set<std::string> original = Listing(hive);
    const std::string originalBytes = ReadFile(hive);

    // A dry run shows the changes through CurrentControlSet and leaves the file alone.
    const ToolResult dry = RunTool(With(row.registerArguments, {"--hive", HiveOption(hive), "--dry-run", "--diff", row.target}));
    EXPECT_EQ(dry.ResultLine(), "regscript: 0x00000000 S_OK") << dry.err;
    EXPECT_EQ(Applied("", dry.out), Canonical(test_support::kRegistryHeader + test_support::RegisteredSource(row.registeredPath)))
        << dry.out;
    EXPECT_EQ(ReadFile(hive), originalBytes);

    const ToolResult registered = RunTool(With(row.registerArguments, {"--hive", HiveOption(hive), row.target}));
    EXPECT_EQ(registered.ResultLine(), "regscript: 0x00000000 S_OK") << registered.err;
    EXPECT_EQ(registered.exitStatus, 0);
    // The source and its four values, under ControlSet002 and nowhere else: no CurrentControlSet key,
    // set 1 and every other key and value as they were.
    EXPECT_EQ(Listing(hive), Joined(original, SourceLines(row.registeredPath)));

    const ToolResult unregistered = RunTool(With(row.unregisterArguments, {"--hive", HiveOption(hive), "--diff", row.target}));
    EXPECT_EQ(unregistered.ResultLine(), "regscript: 0x00000000 S_OK") << unregistered.err;
    EXPECT_NE(unregistered.out.find(std::string("[-") + test_support::kSourceKey + "]"), std::string::npos)
        << unregistered.out;
    EXPECT_EQ(Listing(hive), original);
}

INSTANTIATE_TEST_SUITE_P(Ways, HiveRegistration, testing::ValuesIn(Registrations()),
                         [](const testing::TestParamInfo<Registration>& info) { return std::string(info.param.name); });

// Hives that are refused before anything runs; each leaves its file byte for byte as it was.
struct RefusedHive {
    const char* name;
    std::vector<HiveKey> keys;             // added to a `hive new --system` hive
    std::string contents;                  // instead: the file's bytes, when not empty
    std::size_t damageAt = 0;              // when not 0: this byte of the hive is overwritten
    const char* message;                   // found in the one-line error
};

void PrintTo(const RefusedHive& row, std::ostream* out) { *out << row.name; }

const RefusedHive kRefusedHives[] = {
    {"NotAHive", {}, "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SYSTEM]\n", 0, "not a registry hive"},
    // The base block's checksum no longer matches: the hive is dirty, and without logs nothing restores it.
    {"DamagedBaseBlock", {}, "", 0x30, "base block is damaged"},
    {"CurrentSetMissing", {{u"Select", {{u"Current", 4, Number(3, 4)}}}}, "", 0, "holds no ControlSet003"},
    {"CurrentNotADword", {{u"Select", {{u"Current", 1, Bytes(u"2")}}}}, "", 0, "no Select\\Current"},
    {"RealCurrentControlSetKey", {{u"CurrentControlSet\\Services", {}}}, "", 0, "holds a key named CurrentControlSet"},
};

class RefusedHives : public testing::TestWithParam<RefusedHive> {};

TEST_P(RefusedHives, LeaveTheFileAsItWas) {
    const RefusedHive& row = GetParam();
    const ScratchFolder folder;
    std::string hive = row.contents.empty() ? MakeHive(folder, "SYSTEM", row.keys) : folder.Write("SYSTEM", row.contents);
    if (row.damageAt != 0) {
        std::string bytes = ReadFile(hive);
        bytes[row.damageAt] = static_cast<char>(bytes[row.damageAt] ^ 0x5A);
        hive = folder.Write("SYSTEM", bytes);
    }
    const std::string before = ReadFile(hive);

    const ToolResult result = RunTool({"run", "--hive", HiveOption(hive), "--define", "MODULE_RAW=x", ScriptPath()});

    EXPECT_EQ(result.exitStatus, 2) << result.err;
    EXPECT_EQ(result.ResultLine(), "regscript: 0x80070057 E_INVALIDARG") << result.err;
    const std::vector<std::string> lines = result.LinesBeforeResult();
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_NE(lines[0].find(row.message), std::string::npos) << result.err;
    EXPECT_EQ(ReadFile(hive), before);
    // A refused hive gets no logs either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, RefusedHives, testing::ValuesIn(kRefusedHives),
                         [](const testing::TestParamInfo<RefusedHive>& info) { return std::string(info.param.name); });

TEST(HiveRunScripts, DamageFoundWhileRunningFailsTheRunAndLeavesTheFileAsItWas) {
    const ScratchFolder folder;
    std::string bytes = ReadFile(MakeHive(folder, "SYSTEM", kSystemHive));
    // Every key named EventLog loses its key-node signature, 0x4C bytes before its name.
    for (std::size_t at = bytes.find("EventLog"); at != std::string::npos; at = bytes.find("EventLog", at + 1)) {
        bytes.replace(at - 0x4C, 2, "xx");
    }
    const std::string hive = folder.Write("SYSTEM", bytes);

    const ToolResult result = RunTool({"run", "--hive", HiveOption(hive), "--define", "MODULE_RAW=x", ScriptPath()});

    // The run's own result, ERROR_REGISTRY_CORRUPT, then what became of the hive.
    EXPECT_NE(result.err.find("0x800703F7 ERROR_REGISTRY_CORRUPT"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("a subkey list cannot be read"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the file is left as it is"), std::string::npos) << result.err;
    EXPECT_EQ(result.ResultLine(), "regscript: 0x80004005 E_FAIL") << result.err;
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(ReadFile(hive), bytes);
}

// Stored names taken with the length their field gives, when the registration's path or a key beside
// it holds an odd one. Each row patches the test hive and runs the registration script, which here also
// sets a value on EventLog\System; it gets either the registration (the odd key kept as it was) or one
// refusal with the file as it was.
struct OddName {
    const char* name;
    std::function<bool(std::string& hive)> patch;
    const char* refusal;  // in the line before the result; null: the registration is made
};

void PrintTo(const OddName& row, std::ostream* out) { *out << row.name; }

constexpr char kEventLogInHive[] = "ControlSet002/Services/EventLog";

// Applies `change` to the key-node record at `path`; false when there is none.
std::function<bool(std::string&)> AtKey(std::string path, std::function<void(std::string&, std::size_t)> change) {
    return [path, change](std::string& hive) {
        const auto record = test_support::FindKeyPath(hive, path);
        if (record) change(hive, *record);
        return record.has_value();
    };
}

const std::string kSystemOnPath = std::string(kEventLogInHive) + "/System";
// "Служба" as a hive stores a name beyond Latin-1: UTF-16LE.
const std::string kUtf16Sibling("\x21\x04\x3B\x04\x43\x04\x36\x04\x31\x04\x30\x04", 12);

const OddName kOddNames[] = {
    // The length field one byte too long takes in the NUL after "System": another key, kept beside the
    // "System" the registration adds.
    {"NulAfterTheNameOnThePath", AtKey(kSystemOnPath, [](std::string& h, std::size_t r) { test_support::SetKeyNameLength(h, r, 7); }),
     nullptr},
    // The same field over a byte that is no NUL: "SystemX" is another key, and "System" is added.
    {"LengthOverAnotherUnitOnThePath", AtKey(kSystemOnPath, [](std::string& h, std::size_t r) {
         test_support::SetKeyNameLength(h, r, 7);
         test_support::ReplaceName(h, r, "SystemX");
     }), nullptr},
    {"NulInsideTheNameOnThePath", AtKey(kSystemOnPath, [](std::string& h, std::size_t r) {
         test_support::ReplaceName(h, r, std::string("Sys\0em", 6));
     }), nullptr},
    {"NulInASiblingsName", AtKey(kSystemOnPath + "/Existing Source", [](std::string& h, std::size_t r) {
         test_support::ReplaceName(h, r, std::string("Existing\0Source", 15));
     }), nullptr},
    // A sibling stored in UTF-16 ("Служба"), its third unit made a NUL.
    {"NulInAUtf16SiblingsName", AtKey(kSystemOnPath + "/" + kUtf16Sibling, [](std::string& h, std::size_t r) {
         std::string name = kUtf16Sibling;
         name[4] = name[5] = '\0';
         test_support::ReplaceName(h, r, name);
     }), nullptr},
    // A length field that runs past the key's cell: its name cannot be read at all.
    {"LengthPastTheCellOnThePath", AtKey(kSystemOnPath, [](std::string& h, std::size_t r) { test_support::SetKeyNameLength(h, r, 0x7FF0); }),
     "a key name cannot be read"},
    {"BackslashOnThePath", AtKey(kEventLogInHive, [](std::string& h, std::size_t r) { test_support::ReplaceName(h, r, "Event\\og"); }),
     "holds a subkey with a backslash in its name ('Event\\og'), which the registry cannot hold"},
    // A value of System, whose values the run rewrites, holds a NUL: written back with its length.
    {"NulInAValueNameOfAKeyTheRunRewrites", [](std::string& hive) {
         const auto record = test_support::FindRecord(hive, "vk", "MaxSize");
         if (record) test_support::ReplaceName(hive, *record, std::string("Max\0ize", 7));
         return record.has_value();
     }, nullptr},
};

class OddNames : public testing::TestWithParam<OddName> {};

TEST_P(OddNames, AreTakenWithTheirLength) {
    const OddName& row = GetParam();
    const ScratchFolder folder;
    std::vector<HiveKey> keys = kSystemHive;
    keys.push_back({u"ControlSet002\\Services\\EventLog\\System\\Служба", {}});
    std::string bytes = ReadFile(MakeHive(folder, "SYSTEM", keys));
    ASSERT_TRUE(row.patch(bytes));
    const std::string hive = folder.Write("SYSTEM", bytes);
    const std::set<std::string> before = Listing(hive);
    std::string script = ReadFile(ScriptPath());
    script.replace(script.find("ForceRemove"), 0, "val Added = d 1\n");
    const std::string system = "/" + kSystemOnPath;

    const ToolResult result = RunToolBounded({"run", "--hive", HiveOption(hive), "--define",
                                              std::string("MODULE_RAW=") + kWindowsPath, folder.Write("script.txt", script)});

    if (row.refusal == nullptr) {
        EXPECT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
        // What the registration writes, and the odd names kept as they were beside it.
        const std::set<std::string> registered = Joined(SourceLines(kWindowsPath), {system + ",KEY,", system + "/Added,DWORD,0x00000001"});
        std::set<std::string> after = Listing(hive);
        for (const std::string& line : registered) EXPECT_EQ(after.erase(line), 1u) << line;
        std::set<std::string> kept = before;
        for (const std::string& line : registered) kept.erase(line);
        EXPECT_EQ(after, kept);
    } else {
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_EQ(result.ResultLine(), "regscript: 0x80004005 E_FAIL") << result.err;
        EXPECT_NE(result.err.find(row.refusal), std::string::npos) << result.err;
        EXPECT_TRUE(ReadFile(hive) == bytes) << "the hive was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, OddNames, testing::ValuesIn(kOddNames),
                         [](const testing::TestParamInfo<OddName>& info) { return std::string(info.param.name); });

// Keys among many siblings, as real hives hold them (600 services and more). The run finds the keys on
// its path by searching their parents' lists, whether a list is one leaf (as libhivex writes it) or an
// index of leaves (as regscript writes more than 500 keys), and adds its source once. A source with
// many subkeys is counted and listed whole: registering (ForceRemove) takes every one of them, and
// unregistering keeps the source, as it has subkeys the script does not name.
struct ManySiblings {
    const char* name;
    bool servicesByLibhivex;  // else by a regscript run before
    int services;             // added beside EventLog
    int sourceSubkeys;        // subkeys the source has before the run (0: no source)
    bool unregister;
};

void PrintTo(const ManySiblings& row, std::ostream* out) { *out << row.name; }

const ManySiblings kManySiblings[] = {
    {"PathAmongALibhivexLeaf", true, 1200, 0, false},
    {"PathAmongAnIndexOfLeaves", false, 1200, 0, false},
    {"ForceRemoveOfASourceWithManySubkeys", false, 600, 700, false},
    {"UnregisteringKeepsASourceWithManySubkeys", false, 600, 700, true},
};

std::string Numbered(const char* stem, int number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d", number);
    return stem + std::string(digits);
}

// The names of the subkeys of the key at `path` ("A\\B") as libhivex reads them, repeats kept.
std::multiset<std::u16string> SubkeyNames(const std::string& hivePath, std::u16string_view path) {
    HiveFile hive;
    std::string error;
    EXPECT_TRUE(hive.Open(hivePath, error)) << error;
    HiveNode node = hive.Root();
    std::vector<test_support::HiveChild> children;
    for (std::u16string_view rest = path; node != 0 && !rest.empty();) {
        const std::size_t cut = rest.find(u'\\');
        const std::u16string name(rest.substr(0, cut));
        rest = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut + 1);
        EXPECT_TRUE(hive.Children(node, children, error)) << error;
        const auto found = std::find_if(children.begin(), children.end(), [&](const auto& c) { return c.name == name; });
        node = found == children.end() ? 0 : found->node;
    }
    std::multiset<std::u16string> names;
    if (node == 0) return names;
    EXPECT_TRUE(hive.Children(node, children, error)) << error;
    for (const auto& child : children) names.insert(child.name);
    return names;
}

class KeysAmongManySiblings : public testing::TestWithParam<ManySiblings> {};

TEST_P(KeysAmongManySiblings, AreFoundWhereTheyAreAndListedWhole) {
    const ManySiblings& row = GetParam();
    const ScratchFolder folder;
    std::vector<HiveKey> keys = kSystemHive;
    std::string services;
    for (int i = 0; i < row.services; ++i) {
        if (row.servicesByLibhivex) {
            keys.push_back({u"ControlSet002\\Services\\" + host::Utf16FromUtf8(Numbered("Service", i)), {}});
        } else {
            services += Numbered("Service", i) + "\n";
        }
    }
    const std::string hive = MakeHive(folder, "SYSTEM", keys);
    const std::string toServices = "HKLM { NoRemove SYSTEM { NoRemove CurrentControlSet { NoRemove Services { ";
    if (!services.empty()) {
        const ToolResult made = RunTool({"run", "--hive", HiveOption(hive), folder.Write("services.txt", toServices + services + "} } } }\n")});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }
    if (row.sourceSubkeys > 0) {
        std::string source = toServices + "NoRemove EventLog { NoRemove System { 'Vorlen Network Service' { ";
        for (int i = 0; i < row.sourceSubkeys; ++i) source += Numbered("Sub", i) + "\n";
        const ToolResult made = RunTool({"run", "--hive", HiveOption(hive), folder.Write("source.txt", source + "} } } } } } }\n")});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
    }
    std::set<std::string> expected = Listing(hive);
    if (!row.unregister) {
        std::erase_if(expected, [](const std::string& line) { return line.rfind(kSourceInHive, 0) == 0; });
        expected = Joined(expected, SourceLines(kWindowsPath));
    }

    const std::vector<std::string> run = row.unregister ? std::vector<std::string>{"run", "--unregister"} : std::vector<std::string>{"run"};
    const ToolResult result =
        RunTool(With(run, {"--hive", HiveOption(hive), "--define", std::string("MODULE_RAW=") + kWindowsPath, ScriptPath()}));

    EXPECT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
    EXPECT_EQ(Listing(hive), expected);
    const std::multiset<std::u16string> siblings = SubkeyNames(hive, u"ControlSet002\\Services");
    EXPECT_EQ(siblings.size(), static_cast<std::size_t>(row.services) + 2);
    EXPECT_EQ(siblings.count(u"EventLog"), 1u);
    EXPECT_EQ(SubkeyNames(hive, u"ControlSet002\\Services\\EventLog\\System").count(u"Vorlen Network Service"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, KeysAmongManySiblings, testing::ValuesIn(kManySiblings),
                         [](const testing::TestParamInfo<ManySiblings>& info) { return std::string(info.param.name); });

TEST(HiveMountPoints, WithoutSelectItIsNoSystemHiveAtSystemButAnyHiveElsewhere) {
    const ScratchFolder folder;
    const std::string plain = (folder.Path() / "PLAIN").string();
    ASSERT_EQ(RunTool({"hive", "new", plain}).exitStatus, 0);
    const std::string system = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::set<std::string> systemBefore = Listing(system);
    const std::string before = ReadFile(plain);

    const ToolResult refused = RunTool({"run", "--hive", HiveOption(plain), "--define", "MODULE_RAW=x", ScriptPath()});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_NE(refused.err.find("no Select\\Current"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadFile(plain), before);

    // Two hives at once, each getting its own part of the run.
    const std::string script = folder.Write(
        "script.txt", "HKLM { NoRemove SOFTWARE { Vorlen { val Path = s 'C:\\x' } } NoRemove SYSTEM { Fresh } }\n");
    const ToolResult written = RunTool({"run", "--hive", "HKLM\\SOFTWARE=" + plain, "--hive", HiveOption(system), script});
    EXPECT_EQ(written.exitStatus, 0) << written.err;
    EXPECT_EQ(Listing(plain), (std::set<std::string>{"PATH,TYPE,VALUE", "/,KEY,", "/Vorlen,KEY,", "/Vorlen/Path,SZ,C:\\x"}));
    EXPECT_EQ(Listing(system), Joined(systemBefore, {"/Fresh,KEY,"}));
}

// --hive options that are refused before anything is read; no file changes.
TEST(HiveMountPoints, RefusedMountOptionsChangeNothing) {
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::string other = MakeHive(folder, "OTHER", kSystemHive);
    const std::string before = ReadFile(hive);
    const std::string script = folder.Write("script.txt", "HKLM { NoRemove SYSTEM { Fresh } }\n");
    const struct {
        std::vector<std::string> options;
        const char* message;
    } rows[] = {
        {{"--hive", "HKEY_LOCAL_MACHINE=" + hive}, "one level below a root key"},
        {{"--hive", "HKEY_LOCAL_MACHINE\\SYSTEM\\Deeper=" + hive}, "one level below a root key"},
        {{"--hive", "NOROOT\\SYSTEM=" + hive}, "one level below a root key"},
        {{"--hive", HiveOption(hive), "--hive", "HKLM\\SOFTWARE=" + hive}, "that file is mounted already"},
        {{"--hive", HiveOption(hive), "--hive", "HKLM\\system=" + other}, "that key has a hive mounted already"},
        {{"--hive", HiveOption((folder.Path() / "MISSING").string())}, "no such file"},
        // Its two locks would be one run's and wait for each other.
        {{"--registry", hive, "--hive", HiveOption(hive)}, "the run names this file twice"},
    };
    for (const auto& row : rows) {
        const ToolResult result = RunToolBounded(With(With({"run", "--lock-wait", "600"}, row.options), {script}), 60);
        EXPECT_EQ(result.exitStatus, 2) << row.message;
        EXPECT_NE(result.err.find(row.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(ReadFile(hive), before);
    EXPECT_FALSE(std::filesystem::exists(folder.Path() / "MISSING"));
}

TEST(HiveRunScripts, TheCurrentSetIsReachedOnlyThroughCurrentControlSet) {
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::set<std::string> original = Listing(hive);
    const std::string other = folder.Write("other.txt", "HKLM { NoRemove SYSTEM { NoRemove ControlSet001 { val Extra = d 1 } } }\n");
    const std::string numbered = folder.Write("numbered.txt", "HKLM { NoRemove SYSTEM { NoRemove ControlSet002 { val Extra = d 1 } } }\n");

    const ToolResult refused = RunTool({"run", "--hive", HiveOption(hive), numbered});
    EXPECT_EQ(refused.ResultLine(), "regscript: 0x80070005 E_ACCESSDENIED") << refused.err;
    EXPECT_NE(refused.err.find("reached as HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet"), std::string::npos) << refused.err;
    EXPECT_EQ(Listing(hive), original);

    const ToolResult written = RunTool({"run", "--hive", HiveOption(hive), other});
    EXPECT_EQ(written.exitStatus, 0) << written.err;
    EXPECT_EQ(Listing(hive), Joined(original, {"/ControlSet001/Extra,DWORD,0x00000001"}));
}

TEST(HiveRunScripts, ProtectedKeysOfAHiveRefuseWritesAndMustBeInIt) {
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::string before = ReadFile(hive);
    const std::vector<std::string> run{"run", "--hive", HiveOption(hive), "--define", "MODULE_RAW=x"};

    const ToolResult denied =
        RunTool(With(run, {"--deny-write", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog", ScriptPath()}));
    EXPECT_EQ(denied.ResultLine(), "regscript: 0x80070005 E_ACCESSDENIED") << denied.err;
    const ToolResult missing = RunTool(With(run, {"--deny-write", "HKLM\\SYSTEM\\NoSuchKey", ScriptPath()}));
    EXPECT_EQ(missing.exitStatus, 2);
    EXPECT_NE(missing.err.find("does not hold this key"), std::string::npos) << missing.err;
    EXPECT_EQ(ReadFile(hive), before);
}

TEST(HiveRunScripts, NamesBeyondLatin1ComeBackAsWritten) {
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::string script =
        folder.Write("script.txt", "HKLM { NoRemove SYSTEM { NoRemove CurrentControlSet { 'Größe Служба' { val 'Wert ß' = s 'Ω' } } } }\n");

    ASSERT_EQ(RunTool({"run", "--hive", HiveOption(hive), script}).exitStatus, 0);

    const std::string exported = CommandOutput("regfexport '" + hive + "'");
    EXPECT_NE(exported.find("Key path: ROOT\\ControlSet002\\Größe Служба\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("Value: 0 Wert ß\n"), std::string::npos) << exported;
    // Read back through the mount, the key is as the run left it: running again changes nothing.
    const ToolResult again = RunTool({"run", "--hive", HiveOption(hive), "--dry-run", "--diff", script});
    EXPECT_EQ(again.out, test_support::kRegistryHeader) << again.out;
}

// A hive holds a name that the changes text cannot show as it stands (a line break the run makes, a
// NUL in the name of a value the run removes): with --diff the run is refused before anything is
// printed or written; without it the hive takes the change.
TEST(HiveRunScripts, ADiffThatCannotShowANameRefusesTheRun) {
    struct Row {
        const char* what;
        const char* nulValue;  // a value of CurrentControlSet\P to add, its 'X' then made a NUL; or null
        const char* script;    // below CurrentControlSet
        const char* refusal;
        const char* exported;  // in the hive's listing after the run without --diff (P: its only value)
    };
    const Row rows[] = {
        {"a line break in a new key's name", nullptr, "'a\nb' { val X = s 'y' }",
         "the key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\a<U+000A>b holds a line break",
         "Key path: ROOT\\ControlSet002\\a\nb\n"},
        // ForceRemove takes P with its values and makes it anew: the old value is among the ones removed.
        {"a NUL in a removed value's name", "MXx", "ForceRemove P { val Y = s 'y' }",
         "the value \"M<U+0000>x\" of HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\P holds a NUL",
         "Key path: ROOT\\ControlSet002\\P\nKey: P\nValue: 0 Y\nType: string (REG_SZ)\nData size: 4\nData: y\n\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ScratchFolder folder;
        std::vector<HiveKey> keys = kSystemHive;
        if (row.nulValue != nullptr) {
            keys.push_back({u"ControlSet002\\P", {{host::Utf16FromUtf8(row.nulValue), 4, {1, 0, 0, 0}}}});
        }
        std::string bytes = ReadFile(MakeHive(folder, "SYSTEM", keys));
        if (row.nulValue != nullptr) {
            const auto record = test_support::FindRecord(bytes, "vk", row.nulValue);
            ASSERT_TRUE(record.has_value());
            std::string name = row.nulValue;
            name[name.find('X')] = '\0';
            test_support::ReplaceName(bytes, *record, name);
        }
        const std::string hive = folder.Write("SYSTEM", bytes);
        const std::string script = folder.Write(
            "script.txt", std::string("HKLM { NoRemove SYSTEM { NoRemove CurrentControlSet { ") + row.script + " } } }\n");

        const ToolResult refused = RunTool({"run", "--hive", HiveOption(hive), "--diff", script});
        EXPECT_EQ(refused.exitStatus, 2) << refused.err;
        EXPECT_EQ(refused.ResultLine(), "regscript: 0x80004005 E_FAIL") << refused.err;
        EXPECT_NE(refused.err.find(std::string(row.refusal) + ", which a registry file cannot hold"), std::string::npos)
            << refused.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_TRUE(ReadFile(hive) == bytes) << "the hive was changed";

        ASSERT_EQ(RunTool({"run", "--hive", HiveOption(hive), script}).exitStatus, 0);
        const std::string exported = CommandOutput("regfexport '" + hive + "'");
        EXPECT_NE(exported.find(row.exported), std::string::npos) << exported;
    }
}

TEST(HiveRunScripts, RegistryFileAndHiveEachKeepTheirOwnKeys) {
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::set<std::string> original = Listing(hive);
    const std::string header = test_support::kRegistryHeader;
    const std::string fileKeys = "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorlen]\n\"Kept\"=dword:00000001\n\n"
                                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\Hidden]\n\"Kept\"=dword:00000002\n";
    const std::string registry = folder.Write("registry.txt", header + fileKeys);
    const std::string script = folder.Write(
        "script.txt", "HKLM { NoRemove SOFTWARE { Vorlen { val Added = d 3 } } NoRemove SYSTEM { Fresh { val Added = d 4 } } }\n");

    const ToolResult result = RunTool({"run", "--registry", registry, "--hive", HiveOption(hive), script});

    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // The file's key below the mount point stays in the file, unseen by the run; the hive gets its part.
    EXPECT_EQ(Canonical(ReadFile(registry)),
              Canonical(header + fileKeys + "\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorlen]\n\"Added\"=dword:00000003\n"));
    EXPECT_EQ(Listing(hive), Joined(original, {"/Fresh,KEY,", "/Fresh/Added,DWORD,0x00000004"}));
}

TEST(HiveNew, WritesAHiveTheReadersAcceptAndNeverReplacesAFile) {
    const ScratchFolder folder;
    const std::string empty = (folder.Path() / "EMPTY").string();
    const std::string system = (folder.Path() / "SYSTEM").string();

    EXPECT_EQ(RunTool({"hive", "new", empty}).ResultLine(), "regscript: 0x00000000 S_OK");
    EXPECT_EQ(RunTool({"hive", "new", "--system", system}).exitStatus, 0);
    // The new file's mode is what the user's umask leaves of read and write for all.
    const std::string masked = (folder.Path() / "MASKED").string();
    ASSERT_EQ(RunProgram("/bin/sh", {"-c", "umask 027; exec \"$@\"", "sh", ToolPath(), "hive", "new", masked}).exitStatus, 0);
    struct stat status {};
    ASSERT_EQ(::stat(masked.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);

    EXPECT_EQ(std::filesystem::file_size(empty), 8192u);
    EXPECT_EQ(Listing(empty), (std::set<std::string>{"PATH,TYPE,VALUE", "/,KEY,"}));
    EXPECT_EQ(Listing(system),
              (std::set<std::string>{"PATH,TYPE,VALUE", "/,KEY,", "/Select,KEY,", "/Select/Current,DWORD,0x00000001",
                                     "/Select/Default,DWORD,0x00000001", "/Select/Failed,DWORD,0x00000000",
                                     "/Select/LastKnownGood,DWORD,0x00000001", "/ControlSet001,KEY,",
                                     "/ControlSet001/Services,KEY,", "/ControlSet001/Services/EventLog,KEY,",
                                     "/ControlSet001/Services/EventLog/System,KEY,"}));
    // The second reader walks the whole empty hive without a complaint.
    EXPECT_EQ(std::system(("regfexport '" + empty + "' >/dev/null 2>&1").c_str()), 0);

    const std::string before = ReadFile(system);
    const ToolResult again = RunTool({"hive", "new", system});
    EXPECT_EQ(again.exitStatus, 2);
    EXPECT_NE(again.err.find("the file exists"), std::string::npos) << again.err;
    EXPECT_EQ(ReadFile(system), before);
}

// Starts regscript with `arguments`, its standard error discarded.
pid_t Start(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{REGSCRIPT_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    EXPECT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// The exit status of a started run, or -1 when it did not exit by itself.
int Wait(pid_t child) {
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts regscript, kills it after `delay`, and reports whether it had finished by then.
bool KilledAfter(const std::vector<std::string>& arguments, std::chrono::microseconds delay) {
    const pid_t child = Start(arguments);
    std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    return Wait(child) >= 0;
}

// A SYSTEM hive with enough keys that writing it takes a while.
std::string LargeHive(const ScratchFolder& folder) {
    std::vector<HiveKey> keys = kSystemHive;
    for (int i = 0; i < 4000; ++i) {
        keys.push_back({u"ControlSet002\\Services\\Filler" + host::Utf16FromUtf8(std::to_string(i / 100)) + u"\\Key" +
                            host::Utf16FromUtf8(std::to_string(i)),
                        {{u"Data", 3, std::vector<std::uint8_t>(200, 0xAB)}}});
    }
    return MakeHive(folder, "SYSTEM", keys);
}

TEST(HiveCommit, RunsAtOnceTakeTurnsAndKeepEachOthersChanges) {
    const ScratchFolder folder;
    const std::string hive = LargeHive(folder);
    const std::set<std::string> before = Listing(hive);
    std::vector<pid_t> runs;
    std::set<std::string> added;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "Run" + std::to_string(i);
        const std::string script = folder.Write(name + ".txt", "HKLM { NoRemove SYSTEM { " + name + " } }\n");
        runs.push_back(Start({"run", "--hive", HiveOption(hive), script}));
        added.insert("/" + name + ",KEY,");
    }
    for (const pid_t run : runs) EXPECT_EQ(Wait(run), 0);
    EXPECT_EQ(Listing(hive), Joined(before, added));
}

// Pairs of runs at once, each mounting the same two hives, one in each order: the hives are locked in
// one order whatever the command line says, so every run gets both and keeps its key in both.
TEST(HiveCommit, RunsMountingTwoHivesInOppositeOrdersAllFinish) {
    const ScratchFolder folder;
    const std::string first = (folder.Path() / "FIRST").string();
    const std::string second = (folder.Path() / "SECOND").string();
    ASSERT_EQ(RunTool({"hive", "new", first}).exitStatus, 0);
    ASSERT_EQ(RunTool({"hive", "new", second}).exitStatus, 0);
    constexpr int kPairs = 8;
    std::vector<ToolResult> results(2 * kPairs);
    std::vector<std::thread> runs;
    std::set<std::string> expected{"PATH,TYPE,VALUE", "/,KEY,"};
    for (int i = 0; i < 2 * kPairs; ++i) {
        const std::string name = "Run" + std::to_string(i);
        const std::string script = folder.Write(name + ".txt", "HKLM { NoRemove A { " + name + " } NoRemove B { " + name + " } }\n");
        std::vector<std::string> hives{"--hive", "HKLM\\A=" + first, "--hive", "HKLM\\B=" + second};
        if (i % 2 == 1) std::swap(hives[1], hives[3]);
        // A generous wait: runs that deadlocked would give up only after it, and be killed before.
        runs.emplace_back([&results, i, hives, script] {
            results[i] = RunToolBounded(With(With({"run", "--lock-wait", "600"}, hives), {script}), 120);
        });
        expected.insert("/" + name + ",KEY,");
    }
    for (std::thread& run : runs) run.join();
    for (const ToolResult& result : results) EXPECT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
    EXPECT_EQ(Listing(first), expected);
    EXPECT_EQ(Listing(second), expected);
}

TEST(HiveCommit, AKilledRunLeavesTheHiveAsItWasOrCompletelyWritten) {
    const ScratchFolder folder;
    const std::string hive = LargeHive(folder);
    const std::string original = ReadFile(hive);
    const std::set<std::string> listed = Listing(hive);
    const std::set<std::string> registered = Joined(listed, SourceLines(kWindowsPath));
    const std::vector<std::string> arguments{"run", "--hive", HiveOption(hive), "--define",
                                             std::string("MODULE_RAW=") + kWindowsPath, ScriptPath()};

    int unchanged = 0;
    bool finished = false;
    // From a kill at once, before the run has read anything, so that at least one kill precedes the
    // commit however late a loaded machine wakes the test; the kill test stops the tool at each write
    // and flush exactly.
    for (auto delay = std::chrono::microseconds(0); !finished; delay += std::chrono::microseconds(500)) {
        finished = KilledAfter(arguments, delay);
        const std::string now = ReadFile(hive);
        if (now == original) {
            ASSERT_FALSE(finished) << "a run that finished left the hive unchanged";
            ++unchanged;
            continue;
        }
        // A primary marked as being written is recovered from its log by the next run, which then finds
        // the source registered; a clean one holds it already.
        if (!IsClean(now)) {
            const ToolResult again = RunTool(arguments);
            ASSERT_EQ(again.ResultLine(), "regscript: 0x00000000 S_OK") << again.err;
        }
        ASSERT_EQ(Listing(hive), registered) << "after a kill at " << delay.count() << " us";
        break;
    }
    EXPECT_GT(unchanged, 0);
    // A later run leaves nothing beside the hive but its two logs.
    EXPECT_EQ(RunTool(arguments).exitStatus, 0);
    EXPECT_EQ(FilesBesideTheHive(folder), std::set<std::string>{});
}

// Damaged hives, each run through a registration or an unregistration from the script: a refusal names
// the damage in one line and leaves the file byte for byte as it was with nothing beside it; a run that
// succeeds writes a hive that both readers accept.
std::uint32_t GetU32(const std::string& bytes, std::size_t at) { return test_support::ReadLe(bytes, at, 4); }
void PutU32(std::string& bytes, std::size_t at, std::uint32_t value) { test_support::WriteLe(bytes, at, value, 4); }

// Sets the base block's field at `at` and its checksum, so that only the field is wrong.
void PutHeaderField(std::string& bytes, std::size_t at, std::uint32_t value) {
    PutU32(bytes, at, value);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 0x1FC; i += 4) sum ^= GetU32(bytes, i);
    PutU32(bytes, 0x1FC, sum);
}

// The record of the key named `name` (the hive stores such names in Latin-1).
std::size_t KeyData(const std::string& bytes, std::string_view name) {
    const auto record = test_support::FindKeyNode(bytes, name);
    EXPECT_TRUE(record.has_value()) << name;
    return record.value_or(0);
}

// Where each bin starts, after the base block.
std::vector<std::size_t> BinStarts(const std::string& bytes) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0x1000; at + 0x20 <= bytes.size() && bytes.compare(at, 4, "hbin") == 0; at += GetU32(bytes, at + 8)) {
        starts.push_back(at);
    }
    return starts;
}

constexpr std::string_view kSourceName = "Vorlen Network Service";
using namespace test_support::key_node;

struct DamagedHive {
    const char* name;
    bool registered;                        // the source is registered before the damage
    void (*damage)(std::string& bytes);
    bool unregister;                        // the run unregisters, else it registers
    const char* refusal;                    // found in the one-line refusal; nullptr: the run succeeds
};

void PrintTo(const DamagedHive& row, std::ostream* out) { *out << row.name; }

const DamagedHive kDamagedHives[] = {
    // The file ends where a bin starts, so that every bin left is whole.
    {"CutShortAtABinBoundary", true, [](std::string& bytes) { bytes.resize(BinStarts(bytes).back()); }, false, "(cut short)"},
    {"BinsSizeOffBy0x100", false, [](std::string& bytes) { PutHeaderField(bytes, 0x28, GetU32(bytes, 0x28) + 0x100); },
     false, "not a whole number of 4 KiB bins"},
    {"BinsSizeBeyondTheFile", false, [](std::string& bytes) { PutHeaderField(bytes, 0x28, GetU32(bytes, 0x28) + 0x1000); },
     false, "(cut short)"},
    // Bins past the declared size are remnants: the hive is read as its base block declares, where the
    // root's subkey list lies past the bins.
    {"BinsSizeShortOfTheBins", true, [](std::string& bytes) { PutHeaderField(bytes, 0x28, 0x1000); }, false,
     "lies outside the hive's bins"},
    // A deleted key's own cells are left as they are, never read: its class name and security cell
    // pointing into the middle of a cell stop nothing.
    {"SourceClassName", true, [](std::string& bytes) { PutU32(bytes, KeyData(bytes, kSourceName) + kClassName, 0x24); },
     true, nullptr},
    {"SourceSecurity", true, [](std::string& bytes) { PutU32(bytes, KeyData(bytes, kSourceName) + kSecurity, 0x7FFFFFF0); },
     true, nullptr},
    {"SourceValueList", true, [](std::string& bytes) { PutU32(bytes, KeyData(bytes, kSourceName) + kValueList, 0x24); },
     true, "a value list cannot be read"},
    {"SourceSubkeyList", true,
     [](std::string& bytes) {
         PutU32(bytes, KeyData(bytes, kSourceName) + kSubkeyCount, 1);
         PutU32(bytes, KeyData(bytes, kSourceName) + kSubkeyList, 0x24);
     },
     true, "a subkey list cannot be read (0x24 is no cell)"},
    // Another key names System's subkey list too: the list a change replaces is left allocated, so it
    // stays valid for the other key.
    {"ParentSubkeyListShared", false,
     [](std::string& bytes) {
         const std::size_t parent = 0x1000 + GetU32(bytes, KeyData(bytes, "Existing Source") + kParent) + 4;
         const std::size_t other = KeyData(bytes, "\xDCn\xEF" "c\xF8" "d\xE9 Dienst");
         PutU32(bytes, other + kSubkeyCount, 1);
         PutU32(bytes, other + kSubkeyList, GetU32(bytes, parent + kSubkeyList));
     },
     false, nullptr},
    // Registering adds the source below System: the subkey list it replaces is damaged.
    {"ParentSubkeyList", false,
     [](std::string& bytes) {
         const std::size_t parent = 0x1000 + GetU32(bytes, KeyData(bytes, "Existing Source") + kParent) + 4;
         PutU32(bytes, parent + kSubkeyList, 0x24);
     },
     false, "a subkey list cannot be read"},
};

class DamagedHives : public testing::TestWithParam<DamagedHive> {};

TEST_P(DamagedHives, AreRefusedAsTheyStandOrWrittenWhole) {
    const DamagedHive& row = GetParam();
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::vector<std::string> define{"--define", std::string("MODULE_RAW=") + kWindowsPath, ScriptPath()};
    if (row.registered) {
        ASSERT_EQ(RunTool(With({"run", "--hive", HiveOption(hive)}, define)).exitStatus, 0);
    }
    std::string bytes = ReadFile(hive);
    row.damage(bytes);
    folder.Write("SYSTEM", bytes);

    const std::vector<std::string> run = row.unregister ? std::vector<std::string>{"run", "--unregister"} : std::vector<std::string>{"run"};
    const ToolResult result = RunTool(With(With(run, {"--hive", HiveOption(hive)}), define));

    if (row.refusal == nullptr) {
        EXPECT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
        const std::string sourceLine = std::string(kSourceInHive) + ",KEY,";
        EXPECT_EQ(Listing(hive).count(sourceLine), row.unregister ? 0u : 1u);
    } else {
        EXPECT_EQ(result.exitStatus, 2) << result.err;
        EXPECT_NE(result.err.find(row.refusal), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("is left as it is"), std::string::npos) << result.err;
        EXPECT_TRUE(ReadFile(hive) == bytes);
    }
    EXPECT_EQ(FilesBesideTheHive(folder), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Rows, DamagedHives, testing::ValuesIn(kDamagedHives),
                         [](const testing::TestParamInfo<DamagedHive>& info) { return std::string(info.param.name); });

// The commit compares what it will write with the file-size limit before it writes anything: whether
// the limit's signal is ignored or would end the tool, the run ends with its line and result, the hive
// as it was and no log made beside it.
TEST(HiveCommit, AWriteStoppedByTheFileSizeLimitLeavesTheHiveAsItWas) {
    const struct {
        const char* name;
        const char* shell;  // run before regscript
        const char* line;   // found in the line before the result
    } rows[] = {
        {"Refused", "trap '' XFSZ; ulimit -f 8", "over the file-size limit of 4096"},
        {"Signal", "ulimit -f 8", "over the file-size limit of 4096"},
    };
    for (const auto& row : rows) {
        const ScratchFolder folder;
        const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
        const std::string before = ReadFile(hive);
        ASSERT_GT(before.size(), 8192u);

        const ToolResult result = RunProgram(
            "/bin/sh", {"-c", std::string(row.shell) + "; exec \"$@\"", "sh", ToolPath(), "run", "--hive", HiveOption(hive),
                        "--define", std::string("MODULE_RAW=") + kWindowsPath, ScriptPath()});

        EXPECT_EQ(result.exitStatus, 2) << row.name << result.err;
        EXPECT_EQ(result.ResultLine(), "regscript: 0x80004005 E_FAIL") << row.name << result.err;
        EXPECT_NE(result.LinesBeforeResult().back().find(row.line), std::string::npos) << row.name << result.err;
        EXPECT_TRUE(ReadFile(hive) == before) << row.name;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.Path()), {}), 1) << row.name;
    }
}

// The commit writes into the hive where it is: the file keeps its inode, owner, mode and second name, and
// gains only its two logs (.LOG1 written, .LOG2 empty, both with the hive's owner and mode); a dry run
// makes not even those, and the next commit rewrites the other log.
TEST(HiveCommit, WritesInPlaceAndLeavesOnlyItsLogsBesideTheHive) {
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::string linked = (folder.Path() / "SYSTEM-link").string();
    ASSERT_EQ(::link(hive.c_str(), linked.c_str()), 0);
    ASSERT_EQ(::chmod(hive.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(hive.c_str(), 4321, 4322), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(hive.c_str(), &before), 0);
    const std::set<std::string> original = Listing(hive);
    const std::vector<std::string> arguments{"run", "--hive", HiveOption(hive), "--define",
                                             std::string("MODULE_RAW=") + kWindowsPath, ScriptPath()};

    ASSERT_EQ(RunTool(With(arguments, {"--dry-run"})).exitStatus, 0);
    EXPECT_FALSE(std::filesystem::exists(hive + ".LOG1"));
    ASSERT_EQ(RunTool(arguments).ResultLine(), "regscript: 0x00000000 S_OK");

    struct stat after {};
    ASSERT_EQ(::stat(hive.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(Listing(linked), Joined(original, SourceLines(kWindowsPath)));
    for (const std::string& log : {hive + ".LOG1", hive + ".LOG2"}) {
        struct stat status {};
        ASSERT_EQ(::stat(log.c_str(), &status), 0) << log;
        EXPECT_EQ(status.st_mode, before.st_mode) << log;
        if (root) {
            EXPECT_EQ(status.st_uid, before.st_uid) << log;
            EXPECT_EQ(status.st_gid, before.st_gid) << log;
        }
    }
    EXPECT_GT(std::filesystem::file_size(hive + ".LOG1"), 512u);
    EXPECT_EQ(std::filesystem::file_size(hive + ".LOG2"), 0u);
    EXPECT_EQ(FilesBesideTheHive(folder), std::set<std::string>{"SYSTEM-link"});

    ASSERT_EQ(RunTool(With({"run", "--unregister"}, {arguments.begin() + 1, arguments.end()})).exitStatus, 0);
    EXPECT_GT(std::filesystem::file_size(hive + ".LOG2"), 512u);
    EXPECT_EQ(Listing(hive), original);
}

// Bins past the size the base block declares are remnants of an older, larger hive: they are never
// read, and a registration goes in as into any hive, whatever they hold.
TEST(HiveCommit, BinsPastTheDeclaredSizeAreRemnants) {
    const ScratchFolder folder;
    std::string bytes = ReadFile(MakeHive(folder, "SYSTEM", kSystemHive));
    const std::set<std::string> original = Listing(folder.Write("SYSTEM", bytes));
    // A copy of the bins after the end, then a bin header that claims to go on past the file.
    const std::string bins = bytes.substr(0x1000);
    bytes += bins;
    std::string tail(0x1000, '\x5A');
    tail.replace(0, 4, "hbin");
    bytes += tail;
    const std::string hive = folder.Write("SYSTEM", bytes);

    const ToolResult result = RunTool({"run", "--hive", HiveOption(hive), "--define", std::string("MODULE_RAW=") + kWindowsPath,
                                       ScriptPath()});

    ASSERT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
    EXPECT_EQ(Listing(hive), Joined(original, SourceLines(kWindowsPath)));
    EXPECT_EQ(std::system(("regfexport '" + hive + "' >/dev/null 2>&1").c_str()), 0);
}

// A dirty hive: its primary at sequence N+1/N, the newest state (a key the primary lacks) in its log.
// Every run reads the recovered state, dry runs included; a run that writes leaves the primary alone
// holding it (readers that ignore logs see it), whether or not the run itself changed anything; without
// a usable log the hive is refused and nothing is written.
TEST(HiveDirty, RunsReadTheRecoveredStateAndLeaveItInThePrimary) {
    const ScratchFolder source;
    const std::string made = MakeHive(source, "SYSTEM", kSystemHive);
    const std::string beforeBytes = ReadFile(made);
    const std::string added = source.Write("added.txt", "HKLM { NoRemove SYSTEM { Recovered { val Kept = d 9 } } }\n");
    ASSERT_EQ(RunTool({"run", "--hive", HiveOption(made), added}).exitStatus, 0);
    const std::set<std::string> recovered = Listing(made);
    const test_support::Bytes before(beforeBytes.begin(), beforeBytes.end());
    const std::string afterBytes = ReadFile(made);
    const test_support::Bytes after(afterBytes.begin(), afterBytes.end());
    const std::uint32_t sequence = test_support::GetU32(before, 0x08);
    test_support::Bytes dirty = before;
    test_support::SetSequences(dirty, sequence + 1, sequence);
    // The log's entry may declare more bins than its pages and the primary hold (`extraBins`).
    const auto logFor = [&](std::uint32_t extraBins) {
        return test_support::NewFormatLog(
            after, sequence, {{sequence, test_support::BinsSizeOf(after) + extraBins, test_support::ChangedPages(before, after), 0}});
    };
    const auto write = [](const ScratchFolder& folder, const std::string& name, const test_support::Bytes& data) {
        return folder.Write(name, std::string(data.begin(), data.end()));
    };
    const std::string registerScript = ScriptPath();

    const struct {
        const char* name;
        bool withLog;
        std::vector<std::string> arguments;  // before the hive's path is added
        std::set<std::string> listed;        // the primary alone afterwards; empty: left as it was
        std::uint32_t extraBins = 0;
    } rows[] = {
        {"registering", true, {"run", "--define", std::string("MODULE_RAW=") + kWindowsPath, registerScript},
         Joined(recovered, SourceLines(kWindowsPath))},
        {"changing nothing", true, {"run", added}, recovered},
        // The primary grows to the bins size the log declares, past the end of its file.
        {"a log that grows the hive", true, {"run", added}, recovered, 0x2000},
        {"a dry run", true, {"run", "--dry-run", added}, {}},
        {"no log", false, {"run", added}, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const ScratchFolder folder;
        const std::string hive = write(folder, "SYSTEM", dirty);
        if (row.withLog) write(folder, "SYSTEM.LOG1", logFor(row.extraBins).bytes);
        std::vector<std::string> arguments = {row.arguments.front(), "--hive", HiveOption(hive)};
        arguments.insert(arguments.end(), row.arguments.begin() + 1, row.arguments.end());
        if (row.name == std::string("a dry run")) arguments.push_back("--diff");

        const ToolResult result = RunTool(arguments);

        if (!row.withLog) {
            EXPECT_EQ(result.exitStatus, 2) << result.err;
            EXPECT_NE(result.err.find("SYSTEM"), std::string::npos) << result.err;
            EXPECT_NE(result.err.find(std::to_string(sequence + 1)), std::string::npos) << result.err;
        } else {
            EXPECT_EQ(result.exitStatus, 0) << result.err;
            // A line says how far the logs brought the hive.
            EXPECT_NE(result.err.find("recovered from its logs to sequence " + std::to_string(sequence)), std::string::npos)
                << result.err;
        }
        if (row.listed.empty()) {
            EXPECT_TRUE(ReadFile(hive) == std::string(dirty.begin(), dirty.end()));
            // The dry run saw the recovered key: adding it again changes nothing.
            if (row.withLog) {
                EXPECT_EQ(result.out, test_support::kRegistryHeader) << result.out;
            }
        } else {
            const std::string now = ReadFile(hive);
            EXPECT_TRUE(IsClean(now));
            EXPECT_GE(now.size(), 0x1000 + test_support::ReadLe(now, 0x28, 4));
            EXPECT_EQ(Listing(hive), row.listed);
        }
    }
}

// Every write of a commit is a whole 4 KiB page of the hive, or its base block, and only the pages that
// changed are written: a registration into a hive of 4,000 keys writes a handful of them.
TEST(HiveCommit, WritesOnlyThePagesThatChanged) {
    const ScratchFolder folder;
    const std::string hive = LargeHive(folder);
    const std::string before = ReadFile(hive);
    // A leak check cannot run under the tracer; the sanitizers' other checks still do.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    const ToolResult result = RunProgram("/usr/bin/strace", {"-f", "-E", options, "-e", "trace=pwrite64", "-e", "signal=none", "-o",
                                                             (folder.Path() / "trace").string(), ToolPath(), "run", "--hive",
                                                             HiveOption(hive), "--define", std::string("MODULE_RAW=") + kWindowsPath,
                                                             ScriptPath()});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const std::string after = ReadFile(hive);
    std::set<std::size_t> differing;
    for (std::size_t at = 0x1000; at < after.size(); at += 0x1000) {
        if (at >= before.size() || after.compare(at, 0x1000, before, at, 0x1000) != 0) differing.insert(at);
    }
    EXPECT_GT(differing.size(), 0u);
    EXPECT_LE(differing.size(), 8u) << "of " << after.size() / 0x1000 << " pages";
    // The primary's writes, by their offsets: two base blocks and each differing page once.
    const std::string trace = ReadFile(folder.Path() / "trace");
    std::multiset<std::size_t> offsets;
    std::size_t start = 0;
    int logWrites = 0;
    while ((start = trace.find("pwrite64(", start)) != std::string::npos) {
        const std::size_t end = trace.find('\n', start);
        const std::string call = trace.substr(start, end - start);
        start = end;
        const std::size_t comma = call.rfind(", ");
        const std::size_t size = std::stoul(call.substr(call.rfind(", ", comma - 1) + 2));
        const std::size_t offset = std::stoul(call.substr(comma + 2));
        if (size == 0x1000) {
            offsets.insert(offset);
        } else {
            ++logWrites;  // the log: written once, whole
        }
    }
    EXPECT_EQ(logWrites, 1) << trace;
    std::multiset<std::size_t> expected(differing.begin(), differing.end());
    expected.insert({0, 0});
    EXPECT_EQ(offsets, expected) << trace;
}

// Logs beside a hive in the old format (Windows before 8.1 reads no other) are rewritten in that format.
TEST(HiveCommit, OldFormatLogsBesideTheHiveAreWrittenInTheOldFormat) {
    const ScratchFolder folder;
    const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
    const std::string bytes = ReadFile(hive);
    const test_support::Bytes primary(bytes.begin(), bytes.end());
    const std::uint32_t sequence = test_support::GetU32(primary, 0x08);
    const std::uint64_t writtenAt = test_support::GetU32(primary, 0x0C) | std::uint64_t{test_support::GetU32(primary, 0x10)} << 32;
    const test_support::Bytes log = test_support::OldFormatLog(primary, primary, sequence, writtenAt);
    folder.Write("SYSTEM.LOG1", std::string(log.begin(), log.end()));
    const std::set<std::string> original = Listing(hive);

    const ToolResult result = RunTool({"run", "--hive", HiveOption(hive), "--define", std::string("MODULE_RAW=") + kWindowsPath,
                                       ScriptPath()});

    ASSERT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
    EXPECT_EQ(Listing(hive), Joined(original, SourceLines(kWindowsPath)));
    const std::string written = ReadFile(hive + ".LOG1");
    ASSERT_GT(written.size(), 1024u);
    EXPECT_EQ(test_support::ReadLe(written, 0x1C, 4), 1u);  // file type: old-format log
    EXPECT_EQ(written.compare(512, 4, "DIRT"), 0);
}

// A write that fails once the hive is marked as being written ends the run with E_FAIL and a line saying
// that the log holds the new state; the next run recovers it. One that fails before leaves the hive as
// it was and removes the logs the run made. (The tracer makes the chosen write fail.)
TEST(HiveCommit, AFailedWriteSaysWhereTheNewStateIs) {
    const struct {
        const char* which;  // the failing pwrite: 1 the log, 2 the dirty base block, 3 a page
        const char* line;
        bool logsKept;
    } rows[] = {
        {"1", "the hive is left as it is", false},
        {"3", "its log holds the new state, which the next run recovers", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.which);
        const ScratchFolder folder;
        const std::string hive = MakeHive(folder, "SYSTEM", kSystemHive);
        const std::string before = ReadFile(hive);
        const std::set<std::string> original = Listing(hive);
        const std::vector<std::string> arguments{"run", "--hive", HiveOption(hive), "--define",
                                                 std::string("MODULE_RAW=") + kWindowsPath, ScriptPath()};
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        const std::string options = std::string("ASAN_OPTIONS=") + (sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
        std::vector<std::string> traced{"-f", "-E", options, "-o", "/dev/null", "-e",
                                        std::string("inject=pwrite64:error=EIO:when=") + row.which, ToolPath()};
        traced.insert(traced.end(), arguments.begin(), arguments.end());

        const ToolResult failed = RunProgram("/usr/bin/strace", traced);

        EXPECT_EQ(failed.ResultLine(), "regscript: 0x80004005 E_FAIL") << failed.err;
        EXPECT_NE(failed.err.find(row.line), std::string::npos) << failed.err;
        EXPECT_EQ(std::filesystem::exists(hive + ".LOG1"), row.logsKept);
        if (!row.logsKept) {
            EXPECT_TRUE(ReadFile(hive) == before);
        }
        ASSERT_EQ(RunTool(arguments).ResultLine(), "regscript: 0x00000000 S_OK");
        EXPECT_EQ(Listing(hive), Joined(original, SourceLines(kWindowsPath)));
    }
}

// A value's type is any 32-bit number: read with its key, and written back unchanged when the run
// replaces the key's values.
TEST(HiveValueTypes, AnyTypeIsKeptAsItIs) {
    const ScratchFolder folder;
    std::vector<HiveKey> keys = kSystemHive;
    keys.push_back({u"ControlSet002\\Services\\EventLog\\System\\Existing Source",
                    {{u"Odd", 0x12345678, {1, 2, 3}}, {u"Past", 16, {4}}, {u"Top", 0xFFFFFFFF, {}}}});
    const std::string hive = MakeHive(folder, "SYSTEM", keys);
    const std::string script = folder.Write(
        "script.txt", "HKLM { NoRemove SYSTEM { NoRemove CurrentControlSet { NoRemove Services { NoRemove EventLog { "
                      "NoRemove System { NoRemove 'Existing Source' { val Added = d 5 } } } } } } }\n");

    const ToolResult result = RunTool({"run", "--hive", HiveOption(hive), script});

    ASSERT_EQ(result.ResultLine(), "regscript: 0x00000000 S_OK") << result.err;
    HiveFile written;
    std::string error;
    ASSERT_TRUE(written.Open(hive, error)) << error;
    std::vector<HiveValue> values;
    ASSERT_TRUE(written.Values(FindOrAdd(written, u"ControlSet002\\Services\\EventLog\\System\\Existing Source"), values, error))
        << error;
    std::vector<std::pair<std::u16string, std::uint32_t>> types;
    for (const HiveValue& value : values) types.emplace_back(value.name, value.type);
    EXPECT_EQ(types, (std::vector<std::pair<std::u16string, std::uint32_t>>{
                         {u"Odd", 0x12345678}, {u"Past", 16}, {u"Top", 0xFFFFFFFF}, {u"Added", 4}}));
    EXPECT_EQ(values[0].data, (std::vector<std::uint8_t>{1, 2, 3}));
}

}  // namespace
}  // namespace regscript_test
