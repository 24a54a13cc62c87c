// The command line of regscript: its commands, their options, help and version texts.
#include "tools/regscript/command_line.h"

#include <charconv>
#include <string_view>

namespace regscript {
namespace {

// Printed only when --help is the first word after the program name; after a command name, --help
// prints that command's own text. Adjacent literals join into one string, so each line must carry
// its own \n.
constexpr std::string_view kOverview =
    "usage: regscript COMMAND [OPTION]... ARGUMENT...\n"
    "Runs registry scripts and registers modules against a registry kept in a registry-editor text file\n"
    "and in registry hive files mounted at its keys.\n"
    "\n"
    "commands:\n"
    "  run         expand and run a registry script\n"
    "  register    do what a module's DllRegisterServer does\n"
    "  unregister  do what a module's DllUnregisterServer does\n"
    "  message     format a message of a module's message table\n"
    "  resources   list a module's resources\n"
    "  hive new    write a new, empty registry hive file\n"
    "\n"
    "'regscript COMMAND --help' describes a command; 'regscript --version' prints the version.\n"
    "The last line on standard error is the result: 'regscript: 0xHHHHHHHH NAME'. A usage or file error\n"
    "gives E_INVALIDARG, a registry file that could not be written back E_FAIL, each after a line saying\n"
    "what is wrong.\n"
    "Exit status: 0 for S_OK, 1 for a failed HRESULT, 2 for a usage or file error.\n";

// Appended by ParseCommand to the help of each command whose registryOptions is true, so these
// options are described once. An option added here also needs a branch in ApplyOption and, if it
// takes a value, an entry in TakesValue.
constexpr std::string_view kRegistryOptionsHelp =
    "  --registry FILE     start from the registry in FILE (registry-editor text; a missing FILE is an\n"
    "                      empty registry) and write the registry back to FILE, whatever the result,\n"
    "                      when the run changed it\n"
    "  --hive KEY=FILE     KEY (one level below a root, such as HKEY_LOCAL_MACHINE\\SYSTEM) and everything\n"
    "                      below it are the registry hive file FILE: read from it and written back to\n"
    "                      it; may be repeated. Under a SYSTEM hive CurrentControlSet is the control\n"
    "                      set Select\\Current names, and that set is reached only through that name\n"
    "  --deny-write KEY    KEY (a full path such as HKEY_LOCAL_MACHINE\\SYSTEM) and everything below it\n"
    "                      refuse write access, as a non-administrator meets them; may be repeated\n"
    "  --dry-run           write nothing back to FILE or to the hives\n"
    "  --diff              print the changes as a registry-editor document to standard output\n"
    "  --trace             print each registry call and its result to standard error\n"
    "  --lock-wait SECONDS how long to wait for another run that holds FILE's lock or a hive's\n"
    "                      (default 30); a run holds it from reading the file to writing it back\n";

// Ends inside its option list, without a closing blank line, because the shared registry options
// are printed straight after it. The same holds for the register and unregister texts.
constexpr std::string_view kRunHelp =
    "usage: regscript run [--unregister] [--registry FILE] [--hive KEY=FILE]... [--define NAME=VALUE]...\n"
    "                     [--deny-write KEY]... [--dry-run] [--diff] [--trace] [--lock-wait SECONDS]\n"
    "                     SCRIPT\n"
    "Expands the registry script SCRIPT (a file, or - for standard input; UTF-8, or UTF-16LE with a\n"
    "byte-order mark) and runs it in register mode, or in unregister mode with --unregister.\n"
    "\n"
    "  --unregister        run in unregister mode\n"
    "  --define NAME=VALUE substitute VALUE for %NAME%; pairs are added in the order given\n";

// The limits to Windows images are only described here: parsing never looks at MODULE, so --as and
// --read-script are accepted for whatever module is named.
constexpr std::string_view kRegisterHelp =
    "usage: regscript register [--registry FILE] [--hive KEY=FILE]... [--as PATH] [--read-script]\n"
    "                          [--deny-write KEY]... [--dry-run] [--diff] [--trace]\n"
    "                          [--lock-wait SECONDS] MODULE\n"
    "Registers MODULE. A host library is loaded and its DllRegisterServer called. A Windows image is\n"
    "loaded by the image loader and its own DllRegisterServer runs (start-up code, export, shutdown\n"
    "code), its path query answering --as; the image's debug output is shown with --trace.\n"
    "\n"
    "  --as PATH           the Windows path the image is registered at, such as\n"
    "                      C:\\Program Files\\Vorlen\\VorlenEventLogMessages.dll (default: the file's\n"
    "                      absolute path); Windows images only\n"
    "  --read-script       do not run the image: run its registration script resource (REGISTRY 101)\n"
    "                      through the host engine with the substitutions its export adds, for images\n"
    "                      the loader refuses; Windows images only\n";

constexpr std::string_view kUnregisterHelp =
    "usage: regscript unregister [--registry FILE] [--hive KEY=FILE]... [--as PATH] [--read-script]\n"
    "                            [--deny-write KEY]... [--dry-run] [--diff] [--trace]\n"
    "                            [--lock-wait SECONDS] MODULE\n"
    "Unregisters MODULE: as register, calling DllUnregisterServer (the host library's, or the Windows\n"
    "image's own through the image loader), or with --read-script running the script resource in\n"
    "unregister mode.\n"
    "\n"
    "  --as PATH           the Windows path the image was registered at (Windows images only)\n"
    "  --read-script       run the script resource through the host engine instead of the image\n";

// Printed alone, without the registry options. Since words after ID are taken as inserts, --help
// gives this text only when it comes before both MODULE and ID are complete.
constexpr std::string_view kMessageHelp =
    "usage: regscript message MODULE ID [INSERT]...\n"
    "Prints message ID (decimal, or hexadecimal with 0x) of MODULE's message table, with %1, %2, ...\n"
    "replaced by the INSERT strings, as the event viewer shows it. Inserts not given stay as written.\n";

constexpr std::string_view kHiveHelp =
    "usage: regscript hive new [--system] FILE\n"
    "Writes a new registry hive file FILE: a root key and nothing else. An existing FILE is not replaced.\n"
    "\n"
    "  --system            add the keys a SYSTEM hive starts with: Select (Current, Default, Failed,\n"
    "                      LastKnownGood) and ControlSet001\\Services\\EventLog\\System\n";

constexpr std::string_view kResourcesHelp =
    "usage: regscript resources MODULE\n"
    "Lists each resource of MODULE: its type, name, language and size in bytes.\n";

// One row of the command table. The parser is driven by these fields, and code specific to a
// command tests the command value rather than the name.
struct CommandShape {
    std::string_view name;
    Command command;
    std::string_view help;
    // Decides two things together: whether ApplyOption accepts the shared registry options, and
    // whether the command's help lists them.
    bool registryOptions;
    // Must be at least 1 in every row, because ApplyPositionals reads the first positional
    // argument as soon as this minimum is met.
    int minPositional;
    int maxPositional;  // -1: no limit
};

// Names are matched exactly, with no abbreviations. The word "new" counts as a positional argument
// of hive, which is why that row asks for exactly 2: "new" and FILE. For message, 2 covers MODULE
// and ID, and the inserts are unlimited.
constexpr CommandShape kCommands[] = {
    {"run", Command::Run, kRunHelp, true, 1, 1},
    {"register", Command::Register, kRegisterHelp, true, 1, 1},
    {"unregister", Command::Unregister, kUnregisterHelp, true, 1, 1},
    {"message", Command::Message, kMessageHelp, false, 2, -1},
    {"resources", Command::Resources, kResourcesHelp, false, 1, 1},
    {"hive", Command::HiveNew, kHiveHelp, false, 2, 2},
};

// Gives a result with only the error set. An empty command means that no command was recognised,
// so the hint points to the general help. Otherwise the command is named twice, as in "run:
// missing SCRIPT (see regscript run --help)".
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

// Does not depend on the command. ParseCommand has to know whether to consume the next word before
// ApplyOption decides whether the option belongs to this command. An option missing from this list
// would leave its value behind as a positional argument.
bool TakesValue(std::string_view name) {
    return name == "--registry" || name == "--define" || name == "--deny-write" || name == "--as" ||
           name == "--lock-wait" || name == "--hive";
}

// Applies one option to `invocation`; returns an error text, empty on success.
std::string ApplyOption(const CommandShape& shape, std::string_view name, const std::string& value,
                        Invocation& invocation) {
    // Each branch below tests the command along with the name, so an option of another command
    // falls through to the "unknown option" error. For example, --define is accepted by run but
    // not by register.
    const bool isRun = shape.command == Command::Run;
    const bool isModule = shape.command == Command::Register || shape.command == Command::Unregister;
    auto& registry = invocation.registry;
    if (shape.registryOptions && name == "--registry") {
        // A single file can be named, so a second --registry is an error rather than a silent
        // replacement. By contrast, --deny-write, --hive and --define collect their values in the
        // order given, and a repeated --lock-wait keeps the last one.
        if (registry.registryFile) {
            return "--registry given twice";
        }
        if (value.empty()) {
            return "--registry needs a file name";
        }
        registry.registryFile = value;
    } else if (shape.registryOptions && name == "--deny-write") {
        if (value.empty()) {
            return "--deny-write needs a key path";
        }
        registry.denyWrites.push_back(value);
    } else if (shape.registryOptions && name == "--hive") {
        const auto equals = value.find('=');
        // Refuses a missing equals sign, an empty KEY and an empty FILE. Only the form is checked:
        // the text is stored unsplit, and whether KEY is a suitable key is not tested here.
        if (equals == std::string::npos || equals == 0 || equals + 1 == value.size()) {
            return "--hive needs KEY=FILE, not '" + value + "'";
        }
        registry.hives.push_back(value);
    } else if (shape.command == Command::HiveNew && name == "--system") {
        invocation.systemHive = true;
    } else if (shape.registryOptions && name == "--dry-run") {
        registry.dryRun = true;
    } else if (shape.registryOptions && name == "--diff") {
        registry.diff = true;
    } else if (shape.registryOptions && name == "--trace") {
        registry.trace = true;
    } else if (shape.registryOptions && name == "--lock-wait") {
        const auto wait = ParseSeconds(value);
        if (!wait) {
            return "--lock-wait needs a number of seconds, not '" + value + "'";
        }
        registry.lockWait = *wait;
    } else if (isRun && name == "--unregister") {
        invocation.unregister = true;
    } else if (isRun && name == "--define") {
        const auto equals = value.find('=');
        // Unlike --hive, an empty right side is allowed: "NAME=" defines NAME as the empty string.
        // An equals sign inside VALUE is kept, since the split is at the first one.
        if (equals == std::string::npos || equals == 0) {
            return "--define needs NAME=VALUE, not '" + value + "'";
        }
        invocation.defines.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (isModule && name == "--as") {
        if (invocation.asPath) {
            return "--as given twice";
        }
        if (value.empty()) {
            return "--as needs a path";
        }
        invocation.asPath = value;
    } else if (isModule && name == "--read-script") {
        invocation.readScript = true;
    } else {
        return "unknown option '" + std::string(name) + "'";
    }
    return {};
}

// Stores the positional arguments of a command in `invocation`; returns an error text, empty on success.
std::string ApplyPositionals(const CommandShape& shape, const std::vector<std::string>& positionals,
                             Invocation& invocation) {
    const auto count = static_cast<int>(positionals.size());
    // The count is checked before the words themselves, so the indexing below stays in range. It
    // also means that "hive" with one word reports a missing FILE whatever that word is.
    if (count < shape.minPositional) {
        return shape.command == Command::Run       ? "missing SCRIPT"
               : shape.command == Command::HiveNew ? (count == 0 ? "missing 'new'" : "missing FILE")
               : shape.command == Command::Message && count == 1 ? "missing ID"
                                                                   : "missing MODULE";
    }
    if (shape.maxPositional >= 0 && count > shape.maxPositional) {
        // Names the first surplus word: for "run a b" the maximum is 1, so index 1 gives "b".
        return "unexpected argument '" + positionals[static_cast<std::size_t>(shape.maxPositional)] + "'";
    }
    // Holds for every command but hive, whose first word is the subcommand; there the target is
    // replaced by the second word, the FILE.
    invocation.target = positionals[0];
    if (shape.command == Command::HiveNew) {
        if (positionals[0] != "new") {
            return "unknown hive command '" + positionals[0] + "'";
        }
        invocation.target = positionals[1];
    }
    if (shape.command == Command::Message) {
        const auto id = ParseMessageId(positionals[1]);
        if (!id) {
            return "ID must be a number (decimal or 0x hexadecimal), not '" + positionals[1] + "'";
        }
        invocation.messageId = *id;
        // The minimum of 2 for message ensures that begin() + 2 is valid; with no inserts the
        // range is empty.
        invocation.inserts.assign(positionals.begin() + 2, positionals.end());
    }
    return {};
}

// Sorts the words after the command into options, applied at once, and positionals, applied after
// the loop because their number is known only then. Options and positionals may be mixed freely.
// The first problem found ends parsing, and the partly filled invocation is dropped.
ParsedCommandLine ParseCommand(const CommandShape& shape, const std::vector<std::string>& arguments) {
    Invocation invocation;
    invocation.command = shape.command;
    std::vector<std::string> positionals;
    bool optionsEnded = false;
    // Index 0 is the program name and index 1 the command, which ParseCommandLine has already
    // matched.
    for (std::size_t i = 2; i < arguments.size(); ++i) {
        const std::string& word = arguments[i];
        // Insertion strings are taken as they stand, leading dashes included.
        if (shape.command == Command::Message && positionals.size() >= 2) {
            positionals.push_back(word);
            continue;
        }
        // A lone "-" is positional, since run takes it as standard input. After "--" every word is
        // positional, so a file named "--x" can be given as "-- --x".
        if (optionsEnded || word == "-" || word.rfind("--", 0) != 0) {
            // There are no short options: "-x" is reported as unknown instead of being taken for a
            // file name, unless it follows "--".
            if (!optionsEnded && word.size() > 1 && word[0] == '-' && word != "-") {
                return UsageError(shape.name, "unknown option '" + word + "'");
            }
            positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Takes effect where it is met: an error in an earlier word is reported first, while later
        // words are not examined. As the word after a value option, as in "--registry --help", it
        // is that option's value and never gets here.
        if (word == "--help") {
            return Output(std::string(shape.help) + std::string(shape.registryOptions ? kRegistryOptionsHelp : ""));
        }
        const OptionWord option = SplitOption(word);
        std::string value(option.value);
        // Both "--as=PATH" and "--as PATH" work. In the second form the next word is taken
        // whatever it looks like, and advancing i keeps the loop from reading it again. An empty
        // value after the equals sign passes here and is judged by ApplyOption.
        if (TakesValue(option.name) && !option.hasValue) {
            if (i + 1 >= arguments.size()) {
                return UsageError(shape.name, std::string(option.name) + " needs a value");
            }
            value = arguments[++i];
        } else if (!TakesValue(option.name) && option.hasValue) {
            return UsageError(shape.name, std::string(option.name) + " takes no value");
        }
        if (auto error = ApplyOption(shape, option.name, value, invocation); !error.empty()) {
            return UsageError(shape.name, error);
        }
    }
    if (auto error = ApplyPositionals(shape, positionals, invocation); !error.empty()) {
        return UsageError(shape.name, error);
    }
    ParsedCommandLine parsed;
    parsed.invocation = std::move(invocation);
    return parsed;
}

}  // namespace

// Expects the program name at index 0. The result carries an error, a text to print or an
// invocation to run, and only one of these is set on each path.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) {
        return UsageError({}, "missing COMMAND");
    }
    const std::string& first = arguments[1];
    if (first == "--help") {
        return Output(std::string(kOverview));
    }
    if (first == "--version") {
        // The version macro must expand to a string literal, because it is joined with its
        // neighbours at compile time.
        return Output("regscript " REGSCRIPT_VERSION "\n");
    }
    // Reached only when the first word is neither --help nor --version. Options cannot precede the
    // command: "--trace run x" is reported as the unknown command "--trace".
    for (const auto& shape : kCommands) {
        if (first == shape.name) {
            return ParseCommand(shape, arguments);
        }
    }
    return UsageError({}, "unknown command '" + first + "'");
}

}  // namespace regscript
