// The command line of regscript: one declaration of each command and option, from which the parser,
// the help texts, the man page and the shell completion are all made.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
    std::chrono::milliseconds timeout{30000};                  // register/unregister: bound on the module's call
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

// ---- The declarations the parser reads and the documentation is made from ----

// What a word stands for, so that completion offers file names only where a file is wanted.
enum class WordKind { File, Text };

// The set of commands an option belongs to; kTopLevel is the word right after "regscript".
using CommandSet = std::uint32_t;
[[nodiscard]] constexpr CommandSet CommandBit(Command command) {
    return CommandSet{1} << static_cast<unsigned>(command);
}
inline constexpr CommandSet kTopLevel = CommandSet{1} << 31;

enum class OptionAction { Set, Help, Version };

struct OptionDeclaration {
    std::string_view name;      // "--registry"
    std::string_view argument;  // its value's placeholder ("FILE"); empty: the option takes no value
    WordKind argumentKind;      // what the value is (KEY=FILE counts as a file: completion offers one after '=')
    bool repeatable;            // may be given more than once
    CommandSet commands;        // the commands that take it
    std::string_view help;      // one paragraph, unwrapped
    OptionAction action;
    // Applies the option's value to `invocation`; returns an error text, empty on success.
    std::string (*apply)(const std::string& value, Invocation& invocation);
};

// One positional argument: a word the user writes as it stands ("new"), or a placeholder for one.
struct PositionalDeclaration {
    std::string_view name;  // "MODULE", or the literal word
    WordKind kind;
    bool literal;           // written as it stands
    bool optional;          // may be left out (only the last ones)
    bool repeatable;        // takes every word from here on, dashes included
};

struct CommandDeclaration {
    std::string_view name;  // the first word: "run", "hive"
    Command command;
    std::string_view summary;      // one line, for the overview
    std::string_view description;  // paragraphs separated by "\n\n", unwrapped
    std::span<const PositionalDeclaration> positionals;
};

// What the tool is and how its results read: the overview's and the man page's common text.
struct ToolDeclaration {
    std::string_view name;
    std::string_view version;
    std::string_view summary;      // one line: what regscript does
    std::string_view description;  // paragraphs, unwrapped
    std::string_view results;      // the result line and the exit status, paragraphs, unwrapped
};

[[nodiscard]] const ToolDeclaration& Tool();
[[nodiscard]] std::span<const CommandDeclaration> Commands();
[[nodiscard]] std::span<const OptionDeclaration> Options();
[[nodiscard]] bool TakesOption(const CommandDeclaration& command, const OptionDeclaration& option);
[[nodiscard]] std::string OptionSpelling(const OptionDeclaration& option);  // "--registry FILE"

// The words of a command's usage line: "regscript", "run", "[--unregister]", ..., "SCRIPT".
[[nodiscard]] std::vector<std::string> UsageItems(const CommandDeclaration& command);

// Text of at most `width` columns: words of `text` filled after `indent` spaces (the first line
// after `firstIndent` instead).
[[nodiscard]] std::string Fill(std::string_view text, std::size_t firstIndent, std::size_t indent,
                               std::size_t width);

}  // namespace regscript
