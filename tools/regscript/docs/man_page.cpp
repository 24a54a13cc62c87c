// regscript(1), made from the command-line declarations that the parser and --help read.
#include <string>
#include <string_view>

#include "tools/regscript/command_line.h"
#include "tools/regscript/docs/generators.h"

namespace regscript_docs {
namespace {

using regscript::CommandDeclaration;
using regscript::OptionDeclaration;

// "--registry FILE" as bold name and italic placeholder.
std::string RoffSpelling(const OptionDeclaration& option) {
    // "--registry" with the argument "FILE" becomes "\fB\-\-registry\fR \fIFILE\fR"; \fR returns
    // to the roman font. An option without an argument is its bold name alone.
    std::string spelling = "\\fB" + RoffEscape(option.name) + "\\fR";
    if (!option.argument.empty()) {
        spelling += " \\fI" + RoffEscape(option.argument) + "\\fR";
    }
    return spelling;
}

// A usage item: options bold, placeholders italic, brackets and dots plain.
std::string UsageItem(std::string_view item) {
    // Alternates between runs of separators (brackets, dots and spaces) and words. "[--hive
    // KEY=FILE]" gives a plain "[", "--hive" in bold, an unbreakable space, "KEY=FILE" in italics
    // and a plain "]".
    std::string out;
    std::size_t at = 0;
    while (at < item.size()) {
        const auto start = item.find_first_not_of("[]. ", at);
        // A space inside an item ("[--hive KEY=FILE]") does not break the line.
        for (const char c : item.substr(at, std::min(start, item.size()) - at)) {
            // Characters are escaped one at a time, so each dot gets its own "\&". That prints
            // nothing and has no width, so "..." looks the same.
            out += c == ' ' ? std::string("\\ ") : RoffEscape(std::string(1, c));
        }
        // Only separators were left, as after the last word of "[OPTION]...", and they have been
        // written already.
        if (start == std::string_view::npos) break;
        const auto end = std::min(item.find_first_of("[]. ", start), item.size());
        const std::string_view word = item.substr(start, end - start);
        // A word without a lowercase letter is a placeholder: KEY=FILE is one, --hive is not.
        const bool isPlaceholder = word.find_first_of("abcdefghijklmnopqrstuvwxyz") == std::string_view::npos;
        out += (isPlaceholder ? "\\fI" : "\\fB") + RoffEscape(word) + "\\fR";
        at = end;
    }
    return out;
}

// Splits at blank lines and gives each piece its own .PP. A last piece without a blank line after
// it ends at the text's size, and end + 2 then ends the loop.
std::string Paragraphs(std::string_view text) {
    std::string out;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find("\n\n", start), text.size());
        out += ".PP\n" + RoffEscape(text.substr(start, end - start)) + "\n";
        start = end + 2;
    }
    return out;
}

std::string Synopsis() {
    // Left-adjusted and without hyphenation, so that usage lines are neither stretched nor broken
    // inside a name.
    std::string out = ".SH SYNOPSIS\n.nh\n.ad l\n";
    out += "\\fBregscript\\fR \\fICOMMAND\\fR [\\fIOPTION\\fR]... \\fIARGUMENT\\fR...\n.br\n";
    out += "\\fBregscript \\-\\-help\\fR | \\fB\\-\\-version\\fR\n";
    for (const auto& command : regscript::Commands()) {
        out += ".PP\n";
        std::string line;
        for (const auto& item : regscript::UsageItems(command)) {
            // The spaces between items are ordinary ones, while UsageItem makes those inside an
            // item unbreakable, so a long usage line wraps between items.
            line += (line.empty() ? "" : " ") + UsageItem(item);
        }
        out += line + "\n";
    }
    return out + ".ad\n.hy\n";
}

std::string CommandSection() {
    std::string out = ".SH COMMANDS\n";
    for (const auto& command : regscript::Commands()) {
        std::string title(command.name);
        for (const auto& positional : command.positionals) {
            // Literal arguments belong to the command's spelling and go into its title; the other
            // positionals are left out.
            if (positional.literal) title += " " + std::string(positional.name);
        }
        out += ".SS \"" + RoffEscape(title) + "\"\n";
        out += Paragraphs(command.description);
        std::string options;
        for (const auto& option : regscript::Options()) {
            // Options with another action are left out of this list, but OptionSection still
            // describes them.
            if (regscript::TakesOption(command, option) && option.action == regscript::OptionAction::Set) {
                options += (options.empty() ? "" : ", ") + RoffSpelling(option);
            }
        }
        if (!options.empty()) {
            out += ".PP\nOptions: " + options + ".\n";
        }
    }
    return out;
}

// Where an option is taken: "the tool", "run, register, unregister".
std::string TakenBy(const OptionDeclaration& option) {
    std::string where;
    if ((option.commands & regscript::kTopLevel) != 0) {
        where = "regscript itself";
    }
    // Commands follow "regscript itself" in the order of their declaration.
    for (const auto& command : regscript::Commands()) {
        if (regscript::TakesOption(command, option)) {
            where += (where.empty() ? "" : ", ") + std::string(command.name);
        }
    }
    return where;
}

std::string OptionSection() {
    std::string out = ".SH OPTIONS\n";
    for (const auto& option : regscript::Options()) {
        // .TP takes the next output line as the tag, so the spelling must stay on one line. The
        // full stop is added here, so a help text is declared without one.
        out += ".TP\n" + RoffSpelling(option) + "\n" + RoffEscape(option.help) + ".";
        if (option.repeatable) {
            out += " May be repeated.";
        }
        out += "\nTaken by: " + RoffEscape(TakenBy(option)) + ".\n";
    }
    return out;
}

}  // namespace

// Joins fixed headings with sections made from the declarations. The helpers return text that ends
// in a line feed, which the next request needs in order to start its own line.
std::string ManPage(const PageHeader& header) {
    const auto& tool = regscript::Tool();
    std::string page = ".\\\" Made from regscript's command-line declarations at build time; edit those.\n";
    // The quotes keep a field with spaces, such as "User Commands", a single argument of .TH.
    page += ".TH \"" + header.name + "\" \"" + header.section + "\" \"" + header.date + "\" \"" + header.source +
            "\" \"" + header.manual + "\"\n";
    page += ".nh\n";  // option names are not hyphenated
    page += ".SH NAME\nregscript \\- " + RoffEscape(tool.summary) + "\n";
    page += Synopsis();
    page += ".SH DESCRIPTION\n" + Paragraphs(tool.description);
    // Refers to the page that regscript_docs writes in its script-page mode.
    page += ".PP\nThe script language is described in \\fBregscript\\-script\\fR(5).\n";
    page += CommandSection();
    page += OptionSection();
    page += ".SH \"EXIT STATUS\"\n" + Paragraphs(tool.results);
    page += ".SH \"SEE ALSO\"\n\\fBregscript\\-script\\fR(5)\n";
    return page;
}

}  // namespace regscript_docs
