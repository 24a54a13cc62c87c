// The command line of regscript: its commands, their options, help and version texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace regscript {

enum class Command { Run, Register, Unregister, Message, Resources, HiveNew };

// What the registry looks like for a run and what is done with it afterwards.
struct RegistryOptions {
    std::optional<std::string> registryFile;  // registry-editor text; absent file: empty registry
    std::vector<std::string> denyWrites;      // full key paths refusing write access
    std::vector<std::string> hives;           // KEY=FILE: hive files mounted at registry keys
    bool dryRun = false;                      // write nothing back
    bool diff = false;                        // print the run's changes as an importable document
    bool trace = false;                       // print each registry call to standard error
    std::chrono::milliseconds lockWait{30000};  // how long to wait for another run's lock on the file
};

struct Invocation {
    Command command = Command::Run;
    RegistryOptions registry;
    bool unregister = false;                                   // run: unregister mode
    std::vector<std::pair<std::string, std::string>> defines;  // run: substitutions, in order
    std::optional<std::string> asPath;                         // register/unregister: the module's Windows path
    bool readScript = false;                                   // register/unregister: the image's script, not its code
    std::string target;                                        // SCRIPT or MODULE
    std::uint32_t messageId = 0;                               // message
    std::vector<std::string> inserts;                          // message
    bool systemHive = false;                                   // hive new: with the SYSTEM skeleton
};

// The outcome of reading the command line: an invocation to carry out, or text to print and an exit status.
struct ParsedCommandLine {
    std::optional<Invocation> invocation;
    std::string output;  // help or version text for standard output
    std::string error;   // one-line usage error for standard error
};

[[nodiscard]] ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

}  // namespace regscript
