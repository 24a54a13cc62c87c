// The bash completion script for regscript, made from the command-line declarations that the parser
// and --help read: commands, each command's options, and what each option value and argument is.
#include <string>
#include <string_view>

#include "tools/regscript/command_line.h"
#include "tools/regscript/docs/generators.h"

namespace regscript_docs {
namespace {

using regscript::WordKind;

// " --a --b " for a membership test written as [[ $list == *" $word "* ]].
std::string SpacedList(bool (*wanted)(const regscript::OptionDeclaration&)) {
    // The list begins and ends with a space, so the first and last names match the " $word " test
    // just as the middle ones do; with nothing wanted it is a single space.
    std::string list = " ";
    for (const auto& option : regscript::Options()) {
        // A name may be declared more than once, for different commands, yet is listed once.
        // Searching for it with a space on both sides keeps "--a" from counting as present because
        // "--ab" is.
        if (wanted(option) && list.find(" " + std::string(option.name) + " ") == std::string::npos) {
            list += std::string(option.name) + " ";
        }
    }
    return list;
}

// Commands come first, then the options whose command mask has the kTopLevel bit. The result sits
// inside single quotes in the script and is split at spaces by compgen -W.
std::string TopLevelWords() {
    std::string words;
    for (const auto& command : regscript::Commands()) {
        words += (words.empty() ? "" : " ") + std::string(command.name);
    }
    for (const auto& option : regscript::Options()) {
        if ((option.commands & regscript::kTopLevel) != 0) {
            words += " " + std::string(option.name);
        }
    }
    return words;
}

// One case arm per command: its options, and what each positional argument is ("file", "text" or
// "word:LITERAL"), the last one standing for all that follow when it is repeated.
std::string CommandArms() {
    // Each arm sets the shell variables options and positionals, which kBody declares just before
    // its case statement and reads after it.
    std::string arms;
    for (const auto& command : regscript::Commands()) {
        std::string options, positionals;
        for (const auto& option : regscript::Options()) {
            if (regscript::TakesOption(command, option)) {
                options += (options.empty() ? "" : " ") + std::string(option.name);
            }
        }
        for (const auto& positional : command.positionals) {
            // kBody tells these three apart: "file" completes file names, "word:" is stripped to
            // leave the literal to offer, and "text" matches no arm there, so nothing is
            // suggested. A literal is tested first, whatever its kind.
            const std::string kind = positional.literal            ? "word:" + std::string(positional.name)
                                     : positional.kind == WordKind::File ? "file"
                                                                         : "text";
            positionals += (positionals.empty() ? "" : " ") + kind;
        }
        // A command taking --a and --b, a file and then a text gives "run) options='--a --b';
        // positionals=(file text) ;;". Without positionals the array is empty, and kBody returns
        // before indexing it.
        arms += "        " + std::string(command.name) + ") options='" + options + "'; positionals=(" + positionals +
                ") ;;\n";
    }
    return arms;
}

// This continues the shell function that BashCompletion opens, and closes it. It reads top_level,
// valued, file_valued and pair_valued, so those names must stay the same in both places. The line
// feed right after the opening parenthesis ends the pair_valued line.
constexpr std::string_view kBody = R"(
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]:-}
    local before=${COMP_WORDS[COMP_CWORD-2]:-} before2=${COMP_WORDS[COMP_CWORD-3]:-}
    local prefix=""
    COMPREPLY=()
    # '=' breaks words: "--registry=F" arrives as "--registry" "=" "F", "--hive KEY=F" as "--hive" "KEY"
    # "=" "F", and with the cursor right after '=' the current word is "=" itself, kept in front.
    if [[ $cur == "=" ]]; then
        prefix="=" cur="" before2=$before before=$prev prev="="
    fi
    if (( COMP_CWORD == 1 )); then
        mapfile -t COMPREPLY < <(compgen -W "$top_level" -- "$cur")
        return
    fi
    local options="" positionals=()
    case ${COMP_WORDS[1]} in
@ARMS@        *) return ;;
    esac
    # The value of an option: a file where the option names one (after the '=' of KEY=FILE).
    local owner="" after_equals=0
    if [[ $prev == "=" && $valued == *" $before "* ]]; then
        owner=$before after_equals=1
    elif [[ $prev == "=" && $pair_valued == *" $before2 "* ]]; then
        owner=$before2 after_equals=1
    elif [[ $valued == *" $prev "* ]]; then
        owner=$prev
    fi
    if [[ -n $owner ]]; then
        if [[ $file_valued == *" $owner "* ]] && { [[ $pair_valued != *" $owner "* ]] || (( after_equals )); }; then
            _regscript_files "$cur" "$prefix"
        fi
        return
    fi
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    # Which positional argument this is: the words so far that are neither options, option values nor
    # the parts glued to a word by '='.
    local i count=0 word
    for (( i = 2; i < COMP_CWORD; i++ )); do
        word=${COMP_WORDS[i]}
        if [[ $word == "=" ]]; then
            (( i++ ))
        elif [[ $valued == *" $word "* ]]; then
            (( i++ ))
            [[ ${COMP_WORDS[i]:-} == "=" ]] && (( i++ ))
        elif [[ $word != -* || $word == "-" ]]; then
            (( count++ ))
        fi
    done
    (( ${#positionals[@]} == 0 )) && return
    (( count >= ${#positionals[@]} )) && count=$(( ${#positionals[@]} - 1 ))
    case ${positionals[count]} in
        file) _regscript_files "$cur" "$prefix" ;;
        word:*) mapfile -t COMPREPLY < <(compgen -W "${positionals[count]#word:}" -- "$cur") ;;
    esac
}

# File names starting with $1, each after $2.
_regscript_files() {
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
    COMPREPLY=("${COMPREPLY[@]/#/$2}")
}

complete -F _regscript regscript
)";

}  // namespace

// Writes the function's opening and its four word lists, then appends kBody with the arms filled
// in. The lists are declared ahead of the body because the body tests them.
std::string BashCompletion() {
    std::string script = "# bash completion for regscript, made from its command-line declarations at build time.\n";
    script += "_regscript() {\n";
    script += "    local top_level='" + TopLevelWords() + "'\n";
    // Options that take a value. The body uses this list both to find the option being completed
    // and to skip values when it counts positional arguments.
    script += "    local valued='" + SpacedList([](const auto& o) { return !o.argument.empty(); }) + "'\n";
    // A subset of valued: the body offers file names for these and nothing for the other valued
    // options.
    script += "    local file_valued='" +
              SpacedList([](const auto& o) { return !o.argument.empty() && o.argumentKind == WordKind::File; }) + "'\n";
    // Options whose placeholder contains '=', such as KEY=FILE; the body offers files for them
    // just after the '='. No line feed is added here, since kBody starts with one.
    script += "    local pair_valued='" +
              SpacedList([](const auto& o) { return o.argument.find('=') != std::string_view::npos; }) + "'";
    std::string body(kBody);
    // The 6 is the length of "@ARMS@", and kBody must keep that marker, because replace throws
    // when find returns npos. The arms end in a line feed, so the default arm "*) return ;;" stays
    // on its own line after them.
    body.replace(body.find("@ARMS@"), 6, CommandArms());
    return script + body;
}

}  // namespace regscript_docs
