// event_log_writer FILE SOURCE [ID CATEGORY TYPE STRING]...: writes a classic event log file holding
// one event of SOURCE per group of four arguments (TYPE: error, warning or information; STRING, in
// UTF-8, the event's one insertion string), from the computer "VORLEN-DEMO". The main job shows such a
// log as an independent event log reader renders it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include "tests/support/event_log_file.h"

namespace {

int Usage() {
    std::fputs("usage: event_log_writer FILE SOURCE [ID CATEGORY TYPE STRING]...\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using test_support::EventType;
    if (argc < 3 || (argc - 3) % 4 != 0) return Usage();
    std::vector<test_support::EventRecord> events;
    test_support::EventRecord event;
    if (!test_support::Utf16FromUtf8(argv[2], event.source)) return Usage();
    event.computer = u"VORLEN-DEMO";
    for (int i = 3; i < argc; i += 4) {
        char* end = nullptr;
        event.eventId = static_cast<std::uint32_t>(std::strtoul(argv[i], &end, 0));
        if (*end != '\0') return Usage();
        event.category = static_cast<std::uint16_t>(std::strtoul(argv[i + 1], &end, 0));
        if (*end != '\0') return Usage();
        const std::string_view type = argv[i + 2];
        event.type = type == "error" ? EventType::Error : type == "warning" ? EventType::Warning : EventType::Information;
        if (type != "error" && type != "warning" && type != "information") return Usage();
        event.strings.assign(1, u"");
        if (!test_support::Utf16FromUtf8(argv[i + 3], event.strings[0])) return Usage();
        event.timeGenerated = 1767225600 + static_cast<std::uint32_t>(events.size()) * 60;
        events.push_back(event);
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    const std::string bytes = test_support::EventLogFile(events);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "event_log_writer: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
