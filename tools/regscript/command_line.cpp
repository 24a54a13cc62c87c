// The command line of regscript: the declaration of each command and option, the parser that reads
// them, and the help texts made from them.
#include "tools/regscript/command_line.h"

#include <algorithm>
#include <charconv>
#include <type_traits>

namespace regscript {
namespace {

constexpr std::size_t kHelpWidth = 100;

constexpr ToolDeclaration kTool = {
    "regscript",
    REGSCRIPT_VERSION,
    "run registry scripts and register modules against a registry kept in files",
    "Runs registry scripts and registers modules against a registry kept in a registry-editor text file "
    "and in registry hive files mounted at its keys.",
    "The last line on standard error is the result: 'regscript: 0xHHHHHHHH NAME'. A usage error, or a "
    "script, registry file or hive that cannot be read, gives E_INVALIDARG; a module that cannot be opened, "
    "the load's result; a registry file that could not be written back, E_FAIL; each after a line saying "
    "what is wrong.\n\n"
    "Exit status: 0 for S_OK, 1 for a failed HRESULT, 2 for a usage error or a script, registry file or "
    "hive that cannot be read.",
};

// ---- Reading option values ----

std::optional<std::uint32_t> ParseMessageId(std::string_view text) {
    int base = 10;
    // The prefix is removed only when something follows it. A bare "0x" stays decimal, where
    // parsing stops at the x and the text is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed, so "12a" fails although from_chars reads 12 from it. Signs
    // and spaces fail as well, and a value above 4294967295 gives a range error. "0x1F" yields 31.
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Seconds with an optional fraction ("0.5"), up to a day, as milliseconds.
std::optional<std::chrono::milliseconds> ParseSeconds(std::string_view text) {
    const auto point = text.find('.');
    // Without a point, find returns npos and substr then takes the whole text. With ".5" this part
    // is empty, which is refused below; "5." leaves the fraction empty and means 5 seconds.
    const std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    std::uint32_t seconds = 0;
    const auto [end, error] = std::from_chars(whole.data(), whole.data() + whole.size(), seconds);
    if (whole.empty() || error != std::errc{} || end != whole.data() + whole.size() || seconds > 86400) {
        return std::nullopt;
    }
    std::int64_t milliseconds = std::int64_t{seconds} * 1000;
    // Weight of the next fraction digit in milliseconds: 100, 10, 1, then 0. "1.25" gives 1000 +
    // 200 + 50 = 1250. From the fourth digit on the weight is 0, so "1.2345" is cut to 1234,
    // though the extra characters must still be digits.
    std::int64_t scale = 100;
    for (const char digit : fraction) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        milliseconds += (digit - '0') * scale;
        scale /= 10;
    }
    return std::chrono::milliseconds(milliseconds);
}

// ---- The declarations ----

constexpr CommandSet kRun = CommandBit(Command::Run);
constexpr CommandSet kModule = CommandBit(Command::Register) | CommandBit(Command::Unregister);
constexpr CommandSet kRegistryCommands = kRun | kModule;
constexpr CommandSet kHive = CommandBit(Command::HiveNew);
constexpr CommandSet kEveryCommand = kRegistryCommands | CommandBit(Command::Message) |
                                     CommandBit(Command::Resources) | kHive;

using Apply = std::string (*)(const std::string& value, Invocation& invocation);
constexpr Apply kNoValue = nullptr;

// A flag's Apply: its presence sets `field`, of the invocation or of its registry options.
template <auto field>
std::string SetFlag(const std::string&, Invocation& invocation) {
    if constexpr (std::is_same_v<decltype(field), bool RegistryOptions::*>) {
        invocation.registry.*field = true;
    } else {
        invocation.*field = true;
    }
    return {};
}

// In the order the help texts list them.
constexpr OptionDeclaration kOptions[] = {
    {"--unregister", "", WordKind::Text, false, kRun, "run in unregister mode", OptionAction::Set,
     SetFlag<&Invocation::unregister>},
    {"--define", "NAME=VALUE", WordKind::Text, true, kRun,
     "substitute VALUE for %NAME%; pairs are added in the order given", OptionAction::Set,
     [](const std::string& value, Invocation& invocation) -> std::string {
         const auto equals = value.find('=');
         if (equals == std::string::npos || equals == 0) {
             return "--define needs NAME=VALUE, not '" + value + "'";
         }
         invocation.defines.emplace_back(value.substr(0, equals), value.substr(equals + 1));
         return {};
     }},
    {"--as", "PATH", WordKind::Text, false, kModule,
     "the Windows path the image is (or was) registered at, such as "
     "C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll (default: the file's absolute path); Windows "
     "images only",
     OptionAction::Set,
     [](const std::string& value, Invocation& invocation) -> std::string {
         if (invocation.asPath) {
             return "--as given twice";
         }
         if (value.empty()) {
             return "--as needs a path";
         }
         invocation.asPath = value;
         return {};
     }},
    {"--read-script", "", WordKind::Text, false, kModule,
     "do not run the image: run its registration script resource (REGISTRY 101) through the host "
     "engine with the substitutions its export adds, in register or unregister mode, for images the "
     "loader refuses; Windows images only",
     OptionAction::Set,
     SetFlag<&Invocation::readScript>},
    {"--timeout", "SECONDS", WordKind::Text, false, kModule,
     "end the module's call when its code runs longer than SECONDS (default 30)", OptionAction::Set,
     [](const std::string& value, Invocation& invocation) -> std::string {
         const auto bound = ParseSeconds(value);
         if (!bound || bound->count() == 0) {
             return "--timeout needs a number of seconds above 0, not '" + value + "'";
         }
         invocation.timeout = *bound;
         return {};
     }},
    {"--registry", "FILE", WordKind::File, false, kRegistryCommands,
     "start from the registry in FILE (registry-editor text; a missing FILE is an empty registry) and "
     "write the registry back to FILE, whatever the result, when the run changed it",
     OptionAction::Set,
     [](const std::string& value, Invocation& invocation) -> std::string {
         if (invocation.registry.registryFile) {
             return "--registry given twice";
         }
         if (value.empty()) {
             return "--registry needs a file name";
         }
         invocation.registry.registryFile = value;
         return {};
     }},
    {"--hive", "KEY=FILE", WordKind::File, true, kRegistryCommands,
     "KEY (one level below a root, such as HKEY_LOCAL_MACHINE\\SYSTEM) and everything below it are the "
     "registry hive file FILE: read from it and written back to it. Under a SYSTEM hive "
     "CurrentControlSet is the control set Select\\Current names, and that set is reached only through "
     "that name",
     OptionAction::Set,
     [](const std::string& value, Invocation& invocation) -> std::string {
         const auto equals = value.find('=');
         if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
             return "--hive needs KEY=FILE, not '" + value + "'";
         }
         invocation.registry.hives.push_back(value);
         return {};
     }},
    {"--deny-write", "KEY", WordKind::Text, true, kRegistryCommands,
     "KEY (a full path such as HKEY_LOCAL_MACHINE\\SYSTEM) and everything below it refuse write "
     "access, as a non-administrator meets them",
     OptionAction::Set,
     [](const std::string& value, Invocation& invocation) -> std::string {
         if (value.empty()) {
             return "--deny-write needs a key path";
         }
         invocation.registry.denyWrites.push_back(value);
         return {};
     }},
    {"--dry-run", "", WordKind::Text, false, kRegistryCommands, "write nothing back to FILE or to the hives",
     OptionAction::Set,
     SetFlag<&RegistryOptions::dryRun>},
    {"--diff", "", WordKind::Text, false, kRegistryCommands,
     "print the changes as a registry-editor document to standard output", OptionAction::Set,
     SetFlag<&RegistryOptions::diff>},
    {"--trace", "", WordKind::Text, false, kRegistryCommands,
     "print each registry call and its result to standard error (and a Windows image's debug output)",
     OptionAction::Set,
     SetFlag<&RegistryOptions::trace>},
    {"--lock-wait", "SECONDS", WordKind::Text, false, kRegistryCommands,
     "how long to wait for another run that holds FILE's lock or a hive's (default 30); a run holds it "
     "from reading the file to writing it back",
     OptionAction::Set,
     [](const std::string& value, Invocation& invocation) -> std::string {
         const auto wait = ParseSeconds(value);
         if (!wait) {
             return "--lock-wait needs a number of seconds, not '" + value + "'";
         }
         invocation.registry.lockWait = *wait;
         return {};
     }},
    {"--system", "", WordKind::Text, false, kHive,
     "add the keys a SYSTEM hive starts with: Select (Current, Default, Failed, LastKnownGood) and "
     "ControlSet001\\Services\\EventLog\\System",
     OptionAction::Set,
     SetFlag<&Invocation::systemHive>},
    {"--help", "", WordKind::Text, false, kTopLevel | kEveryCommand,
     "describe the tool, or after COMMAND the command, and exit", OptionAction::Help, kNoValue},
    {"--version", "", WordKind::Text, false, kTopLevel, "print the version and exit", OptionAction::Version,
     kNoValue},
};

constexpr PositionalDeclaration kScript[] = {{"SCRIPT", WordKind::File, false, false, false}};
constexpr PositionalDeclaration kModuleFile[] = {{"MODULE", WordKind::File, false, false, false}};
constexpr PositionalDeclaration kMessage[] = {
    {"MODULE", WordKind::File, false, false, false},
    {"ID", WordKind::Text, false, false, false},
    {"INSERT", WordKind::Text, false, true, true},
};
constexpr PositionalDeclaration kHiveNew[] = {
    {"new", WordKind::Text, true, false, false},
    {"FILE", WordKind::File, false, false, false},
};

constexpr CommandDeclaration kCommands[] = {
    {"run", Command::Run, "expand and run a registry script",
     "Expands the registry script SCRIPT (a file, or - for standard input; UTF-8, or UTF-16LE with a "
     "byte-order mark) and runs it in register mode, or in unregister mode with --unregister.",
     kScript},
    {"register", Command::Register, "do what a module's DllRegisterServer does",
     "Registers MODULE. A host library is loaded and its DllRegisterServer called. A Windows image is "
     "loaded by the image loader and its own DllRegisterServer runs (start-up code, export, shutdown "
     "code), its path query answering --as; the image's debug output is shown with --trace. The "
     "module's own code runs (with --dry-run too) contained: in a process of its own, as the user nobody "
     "when started as root, that can reach no file, process or network and reaches the registry only "
     "through this tool. --read-script inspects an image without running its code.",
     kModuleFile},
    {"unregister", Command::Unregister, "do what a module's DllUnregisterServer does",
     "Unregisters MODULE: as register, calling DllUnregisterServer (the host library's, or the Windows "
     "image's own through the image loader), or with --read-script running the script resource in "
     "unregister mode. The module's code runs contained, as for register.",
     kModuleFile},
    {"message", Command::Message, "format a message of a module's message table",
     "Prints message ID (decimal, or hexadecimal with 0x) of MODULE's message table, with %1, %2, ... "
     "replaced by the INSERT strings, as the event viewer shows it. Inserts not given stay as written.",
     kMessage},
    {"resources", Command::Resources, "list a module's resources",
     "Lists each resource of MODULE: its type, name, language and size in bytes.", kModuleFile},
    {"hive", Command::HiveNew, "write a new, empty registry hive file",
     "Writes a new registry hive file FILE: a root key and nothing else. An existing FILE is not "
     "replaced.",
     kHiveNew},
};

// ---- Help texts ----

// Items (words, or "[--option VALUE]" groups that stay on one line) filled as Fill fills words.
std::string FillItems(const std::vector<std::string>& items, std::size_t firstIndent, std::size_t indent,
                      std::size_t width) {
    std::string filled(firstIndent, ' ');
    std::size_t lineLength = firstIndent;
    bool lineEmpty = true;
    for (const auto& item : items) {
        if (!lineEmpty && lineLength + 1 + item.size() > width) {
            filled += "\n" + std::string(indent, ' ');
            lineLength = indent;
            lineEmpty = true;
        }
        if (!lineEmpty) {
            filled += ' ';
            ++lineLength;
        }
        filled += item;
        lineLength += item.size();
        lineEmpty = false;
    }
    return filled + "\n";
}

// "run", or "hive new": the command's name with the literal words that follow it.
std::string CommandWords(const CommandDeclaration& command) {
    std::string words(command.name);
    for (const auto& positional : command.positionals) {
        if (positional.literal) {
            words += " " + std::string(positional.name);
        }
    }
    return words;
}

std::vector<const OptionDeclaration*> ListedOptions(const CommandDeclaration& command) {
    std::vector<const OptionDeclaration*> listed;
    for (const auto& option : kOptions) {
        if (TakesOption(command, option) && option.action == OptionAction::Set) {
            listed.push_back(&option);
        }
    }
    return listed;
}

// Each option's spelling, then its help in a column after the longest spelling of any command's option,
// so that every command's help has the same column.
std::string OptionTable(const std::vector<const OptionDeclaration*>& options) {
    std::size_t column = 0;
    for (const auto& option : kOptions) {
        column = std::max(column, OptionSpelling(option).size());
    }
    column += 3;  // two spaces before the spelling, one after
    std::string table;
    for (const auto* option : options) {
        std::string help(option->help);
        if (option->repeatable) {
            help += "; may be repeated";
        }
        std::string line = "  " + OptionSpelling(*option);
        line.resize(column, ' ');
        table += line + Fill(help, column, column, kHelpWidth).substr(column);
    }
    return table;
}

std::string FillParagraphs(std::string_view text) {
    std::string filled;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find("\n\n", start), text.size());
        filled += Fill(text.substr(start, end - start), 0, 0, kHelpWidth);
        start = end + 2;
    }
    return filled;
}

std::string CommandHelp(const CommandDeclaration& command) {
    // The continuation lines line up after "usage: regscript COMMAND ".
    const std::size_t indent = std::string_view("usage: regscript ").size() + CommandWords(command).size() + 1;
    std::vector<std::string> items = UsageItems(command);
    items.insert(items.begin(), "usage:");
    std::string help = FillItems(items, 0, indent, kHelpWidth);
    help += FillParagraphs(command.description);
    const auto options = ListedOptions(command);
    if (!options.empty()) {
        help += "\n" + OptionTable(options);
    }
    return help;
}

std::string OverviewHelp() {
    std::string help = "usage: regscript COMMAND [OPTION]... ARGUMENT...\n";
    help += FillParagraphs(kTool.description);
    help += "\ncommands:\n";
    std::size_t column = 0;
    for (const auto& command : kCommands) {
        column = std::max(column, CommandWords(command).size());
    }
    for (const auto& command : kCommands) {
        std::string line = "  " + CommandWords(command);
        line.resize(column + 4, ' ');
        help += line + std::string(command.summary) + "\n";
    }
    help += "\n'regscript COMMAND --help' describes a command; 'regscript --version' prints the version.\n";
    help += FillParagraphs(kTool.results);
    return help;
}

// ---- Parsing ----

ParsedCommandLine UsageError(std::string_view command, const std::string& what) {
    ParsedCommandLine parsed;
    if (command.empty()) {
        parsed.error = what + " (see regscript --help)";
    } else {
        parsed.error = std::string(command) + ": " + what + " (see regscript " + std::string(command) + " --help)";
    }
    return parsed;
}

// Gives a result with only the output text set, for help and version requests. Nothing is printed
// here; that is left to the caller.
ParsedCommandLine Output(std::string text) {
    ParsedCommandLine parsed;
    parsed.output = std::move(text);
    return parsed;
}

const OptionDeclaration* FindOption(CommandSet commands, std::string_view name) {
    for (const auto& option : kOptions) {
        if (option.name == name && (option.commands & commands) != 0) {
            return &option;
        }
    }
    return nullptr;
}

// Splits "--name=value" into its parts; `value` is empty and `hasValue` false without "=".
struct OptionWord {
    // Both views point into the word that was split, so they must not outlive it. ParseCommand
    // splits elements of its argument list, which stays unchanged while it runs.
    std::string_view name;
    std::string_view value;
    // Tells "--registry=" (a value that is present but empty) from "--registry" (whose value is
    // the next word).
    bool hasValue = false;
};

OptionWord SplitOption(std::string_view word) {
    // Splits at the first equals sign only: "--define=A=B" becomes the name "--define" and the
    // value "A=B", which ApplyOption splits again.
    const auto equals = word.find('=');
    if (equals == std::string_view::npos) {
        return {word, {}, false};
    }
    return {word.substr(0, equals), word.substr(equals + 1), true};
}

// Whether the next word is taken as it stands, dashes included: the command's repeated last argument.
bool TakesWordsAsTheyStand(const CommandDeclaration& command, std::size_t positionalsSoFar) {
    return positionalsSoFar < command.positionals.size() && command.positionals[positionalsSoFar].repeatable;
}

// Checks the positional words against the declaration; returns an error text, empty on success.
std::string CheckPositionals(const CommandDeclaration& command, const std::vector<std::string>& words) {
    const auto& declared = command.positionals;
    for (std::size_t i = 0; i < declared.size(); ++i) {
        if (i >= words.size()) {
            if (declared[i].optional) {
                return {};
            }
            return declared[i].literal ? "missing '" + std::string(declared[i].name) + "'"
                                       : "missing " + std::string(declared[i].name);
        }
        if (declared[i].literal && words[i] != declared[i].name) {
            return "unknown " + std::string(command.name) + " command '" + words[i] + "'";
        }
        if (declared[i].repeatable) {
            return {};
        }
    }
    if (words.size() > declared.size()) {
        return "unexpected argument '" + words[declared.size()] + "'";
    }
    return {};
}

// Stores the positional arguments of a command in `invocation`; returns an error text, empty on success.
std::string StorePositionals(const CommandDeclaration& command, const std::vector<std::string>& words,
                             Invocation& invocation) {
    std::vector<std::string> values;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i >= command.positionals.size() || !command.positionals[i].literal) {
            values.push_back(words[i]);
        }
    }
    invocation.target = values[0];
    if (command.command == Command::Message) {
        const auto id = ParseMessageId(values[1]);
        if (!id) {
            return "ID must be a number (decimal or 0x hexadecimal), not '" + values[1] + "'";
        }
        invocation.messageId = *id;
        invocation.inserts.assign(values.begin() + 2, values.end());
    }
    return {};
}

ParsedCommandLine ParseCommand(const CommandDeclaration& command, const std::vector<std::string>& arguments) {
    Invocation invocation;
    invocation.command = command.command;
    std::vector<std::string> positionals;
    bool optionsEnded = false;
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        if (TakesWordsAsTheyStand(command, positionals.size())) {
            positionals.push_back(word);
            continue;
        }
        if (optionsEnded || word == "-" || word.rfind("--", 0) != 0) {
            if (!optionsEnded && word.size() > 1 && word[0] == '-') {
                return UsageError(command.name, "unknown option '" + word + "'");
            }
            positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        const OptionWord spelled = SplitOption(word);
        const OptionDeclaration* option = FindOption(CommandBit(command.command), spelled.name);
        if (option == nullptr) {
            return UsageError(command.name, "unknown option '" + std::string(spelled.name) + "'");
        }
        const bool takesValue = !option->argument.empty();
        if (!takesValue && spelled.hasValue) {
            return UsageError(command.name, std::string(option->name) + " takes no value");
        }
        if (option->action == OptionAction::Help) {
            return Output(CommandHelp(command));
        }
        std::string value(spelled.value);
        if (takesValue && !spelled.hasValue) {
            if (i + 1 >= arguments.size()) {
                return UsageError(command.name, std::string(option->name) + " needs a value");
            }
            value = arguments[++i];
        }
        if (auto error = option->apply(value, invocation); !error.empty()) {
            return UsageError(command.name, error);
        }
    }
    if (auto error = CheckPositionals(command, positionals); !error.empty()) {
        return UsageError(command.name, error);
    }
    if (auto error = StorePositionals(command, positionals, invocation); !error.empty()) {
        return UsageError(command.name, error);
    }
    ParsedCommandLine parsed;
    parsed.invocation = std::move(invocation);
    return parsed;
}

}  // namespace

const ToolDeclaration& Tool() { return kTool; }
std::span<const CommandDeclaration> Commands() { return kCommands; }
std::span<const OptionDeclaration> Options() { return kOptions; }

bool TakesOption(const CommandDeclaration& command, const OptionDeclaration& option) {
    return (option.commands & CommandBit(command.command)) != 0;
}

std::string OptionSpelling(const OptionDeclaration& option) {
    return option.argument.empty() ? std::string(option.name)
                                   : std::string(option.name) + " " + std::string(option.argument);
}

std::vector<std::string> UsageItems(const CommandDeclaration& command) {
    std::vector<std::string> items{"regscript", CommandWords(command)};
    for (const auto* option : ListedOptions(command)) {
        items.push_back("[" + OptionSpelling(*option) + "]" + (option->repeatable ? "..." : ""));
    }
    for (const auto& positional : command.positionals) {
        if (positional.literal) {
            continue;
        }
        const std::string name(positional.name);
        items.push_back((positional.optional ? "[" + name + "]" : name) + (positional.repeatable ? "..." : ""));
    }
    return items;
}

std::string Fill(std::string_view text, std::size_t firstIndent, std::size_t indent, std::size_t width) {
    std::vector<std::string> words;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = std::min(text.find_first_of(" \n", start), text.size());
        if (end > start) {
            words.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return FillItems(words, firstIndent, indent, width);
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) {
        return UsageError({}, "missing COMMAND");
    }
    const std::string& first = arguments[1];
    if (const OptionDeclaration* option = FindOption(kTopLevel, first)) {
        return Output(option->action == OptionAction::Help ? OverviewHelp()
                                                           : "regscript " + std::string(kTool.version) + "\n");
    }
    for (const auto& command : kCommands) {
        if (first == command.name) {
            return ParseCommand(command, arguments);
        }
    }
    return UsageError({}, "unknown command '" + first + "'");
}

}  // namespace regscript
