// What an event viewer shows for events of our source: the executed DLL registered into a SYSTEM hive
// at a Windows path by regscript, a classic event log of our own writing, and evtexport, an event log
// reader independent of ours, rendering each event's category name and message from the DLL's
// message table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/event_log_file.h"
#include "tests/support/win64_dll.h"
#include "tests/tools/regscript_process.h"

namespace regscript_test {
namespace {

namespace fs = std::filesystem;
using test_support::EventType;

constexpr char kSource[] = "Vorlen Network Service";
constexpr char kWindowsPath[] = "C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll";
constexpr char kMessageFileBelowRoot[] = "Program Files/Vorlen/VorlenEventLogMessages.dll";

// One event written to the log, and what the viewer must show for it: the category's name (or its
// bare number when the catalogue has none) and the message (none when the identifier has none).
struct ShownEvent {
    std::uint32_t eventId;
    std::uint16_t category;
    EventType type;
    std::string insertion;  // UTF-8
    std::string categoryShown;
    std::optional<std::string> messageShown;
};

const std::string kLong = "Long insertion " + std::string(300, 'x') + " end";

// Every message of the catalogue is "%1", so the message shown is the first insertion string as it
// stands: its percent signs are not expanded again. The non-ASCII text stays within the first 65536
// code points: evtexport decodes a surrogate pair to another character than the one it encodes.
const std::vector<ShownEvent> kEvents = {
    {16, 1, EventType::Information, "Dienst gestartet: Größe, Ελληνικά, 東京",
     "Service State Event (1)", "Dienst gestartet: Größe, Ελληνικά, 東京"},
    {0, 2, EventType::Error, "disk 100% full; %1, %2 and %% stay as written",
     "Configuration Files (2)", "disk 100% full; %1, %2 and %% stay as written"},
    {17, 3, EventType::Warning, "C:\\Program Files\\Vorlen\\config\\service.ini not found",
     "Static LIB Event (3)", "C:\\Program Files\\Vorlen\\config\\service.ini not found"},
    {18, 1, EventType::Information, kLong, "Service State Event (1)", kLong},
    {19, 2, EventType::Information, "nineteen", "Configuration Files (2)", "nineteen"},
    {20, 3, EventType::Information, "twenty", "Static LIB Event (3)", "twenty"},
    // Outside the catalogue: identifier 21 has no message, category 4 no name.
    {21, 4, EventType::Information, "twenty-one", "4", std::nullopt},
};

std::string ProgramOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return {};
}

// An event identifier as evtexport shows it: "0x00000010 (16)".
std::string Identifier(std::uint32_t id) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08x (%u)", id, id);
    return text;
}

// evtexport's text, one map of "Field" -> value per event, in the order of the log.
std::vector<std::map<std::string, std::string>> Events(const std::string& text) {
    std::vector<std::map<std::string, std::string>> events;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // "Field", tabs, ": ", the value (a field's name may hold ": " itself, as "String: 1" does).
        const std::size_t colon = line.find("\t: ");
        if (colon == std::string::npos) continue;
        std::string field = line.substr(0, colon);
        while (!field.empty() && field.back() == '\t') field.pop_back();
        if (field == "Event number") events.emplace_back();
        if (!events.empty()) events.back()[field] = line.substr(colon + 3);
    }
    return events;
}

class EventViewer : public testing::Test {
protected:
    void SetUp() override {
        dll = test_support::Win64Dll();
        if (!dll) GTEST_SKIP() << test_support::kNoWin64Dll;
        evtexport = ProgramOnPath("evtexport");
        ASSERT_FALSE(evtexport.empty()) << "no evtexport on PATH (Debian package libevt-utils)";
        system = (folder.Path() / "SYSTEM").string();
        software = (folder.Path() / "SOFTWARE").string();
        root = folder.Path() / "windows";
        log = (folder.Path() / "System.evt").string();

        ASSERT_EQ(RunTool({"hive", "new", "--system", system}).exitStatus, 0);
        // evtexport opens a SOFTWARE hive holding the publishers key. It takes a root with a single
        // subkey for a wrapper around the hive's real root, so the hive holds a second key.
        ASSERT_EQ(RunTool({"hive", "new", software}).exitStatus, 0);
        const std::string publishers = folder.Write("publishers.txt",
            "HKLM\n{\n    NoRemove SOFTWARE\n    {\n        Classes\n"
            "        Microsoft { Windows { CurrentVersion { WINEVT { Publishers } } } }\n    }\n}\n");
        const ToolResult made = RunTool({"run", "--hive", "HKEY_LOCAL_MACHINE\\SOFTWARE=" + software, publishers});
        ASSERT_EQ(made.exitStatus, 0) << made.err;

        fs::create_directories((root / kMessageFileBelowRoot).parent_path());
        fs::copy_file(*dll, root / kMessageFileBelowRoot);

        std::vector<test_support::EventRecord> records;
        for (const ShownEvent& event : kEvents) {
            test_support::EventRecord record;
            record.source = u"Vorlen Network Service";
            record.computer = u"VORLEN-TEST";
            record.eventId = event.eventId;
            record.type = event.type;
            record.category = event.category;
            record.strings.emplace_back();
            ASSERT_TRUE(test_support::Utf16FromUtf8(event.insertion, record.strings.back()));
            record.timeGenerated = 1767225600 + static_cast<std::uint32_t>(records.size());
            records.push_back(record);
        }
        std::ofstream(log, std::ios::binary) << test_support::EventLogFile(records);
    }

    ToolResult Registration(const char* command) {
        return RunTool({command, "--hive", "HKEY_LOCAL_MACHINE\\SYSTEM=" + system, "--as", kWindowsPath,
                        dll->string()});
    }

    std::vector<std::map<std::string, std::string>> Shown() {
        const ToolResult shown = RunProgram(evtexport, {"-t", "system", "-s", system, "-S", software,
                                                        "-p", root.string(), log});
        EXPECT_EQ(shown.exitStatus, 0) << shown.err;
        return Events(shown.out);
    }

    std::optional<fs::path> dll;
    ScratchFolder folder;
    std::string evtexport, system, software, log;
    fs::path root;
};

TEST_F(EventViewer, ShowsTheCatalogueForEveryEventWhileRegisteredAndNoMessageFileAfter) {
    const ToolResult registered = Registration("register");
    ASSERT_EQ(registered.ResultLine(), "regscript: 0x00000000 S_OK") << registered.err;

    const auto shown = Shown();
    ASSERT_EQ(shown.size(), kEvents.size());
    for (std::size_t i = 0; i < kEvents.size(); ++i) {
        const ShownEvent& event = kEvents[i];
        auto fields = shown[i];
        SCOPED_TRACE("event " + std::to_string(event.eventId));
        EXPECT_EQ(fields["Source name"], kSource);
        EXPECT_EQ(fields["Event identifier"], Identifier(event.eventId));
        EXPECT_EQ(fields["String: 1"], event.insertion);
        EXPECT_EQ(fields["Event category"], event.categoryShown);
        EXPECT_EQ(fields["Category message filename"], kWindowsPath);
        EXPECT_EQ(fields["Message filename"], kWindowsPath);
        if (event.messageShown) {
            EXPECT_EQ(fields["Message string"], *event.messageShown);
        } else {
            EXPECT_EQ(fields.count("Message string"), 0u) << fields["Message string"];
        }
    }

    const ToolResult unregistered = Registration("unregister");
    ASSERT_EQ(unregistered.ResultLine(), "regscript: 0x00000000 S_OK") << unregistered.err;
    const auto after = Shown();
    ASSERT_EQ(after.size(), kEvents.size());
    for (std::size_t i = 0; i < kEvents.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(kEvents[i].eventId) + " after unregistering");
        auto fields = after[i];
        EXPECT_EQ(fields.count("Message filename") + fields.count("Category message filename") +
                      fields.count("Message string"), 0u);
        EXPECT_EQ(fields["Event category"], std::to_string(kEvents[i].category));
        EXPECT_EQ(fields["String: 1"], kEvents[i].insertion);
    }
}

}  // namespace
}  // namespace regscript_test
