// regscript_docs: writes, at build time, the documents made from the tool's declarations and the
// project's texts, so that none of them is written a second time by hand.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tools/regscript/command_line.h"
#include "tools/regscript/docs/generators.h"

namespace {

// Builds one document per call, chosen by the first argument. Run matches that word together with
// the number of arguments, reads the inputs whole, asks a generator for the text and passes it to
// Write. The exit status is 0 once the document is in place, 1 when a file cannot be read or
// written or the changelog lacks this version, and 2 with the usage text when no form matches.
constexpr char kUsage[] =
    "usage: regscript_docs man-page CHANGELOG OUT\n"
    "       regscript_docs script-page CHANGELOG MARKDOWN OUT\n"
    "       regscript_docs completion OUT\n"
    "       regscript_docs debian-changelog CHANGELOG PACKAGE MAINTAINER OUT\n";

// Returns the exit status, so that callers can write "return Fail(...)".
int Fail(const std::string& message) {
    std::fprintf(stderr, "regscript_docs: %s\n", message.c_str());
    return 1;
}

// Nothing means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes beside OUT, then renames: a failed build leaves no half-written document.
bool WriteFile(const std::string& path, const std::string& text) {
    // The same directory keeps both names on one file system, where a rename can replace OUT in
    // one step.
    const std::string temporary = path + ".tmp";
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // Flushing here brings out errors such as a full disk, which the destructor would swallow.
        // On failure OUT keeps its earlier content.
        if (!(out << text) || !out.flush()) return false;
    }
    std::error_code error;
    // The error_code overload reports failure through the return value instead of throwing.
    std::filesystem::rename(temporary, path, error);
    return !error;
}

// The page header of a page of this version, dated by its CHANGELOG entry.
std::optional<regscript_docs::PageHeader> Header(const std::string& changelog, std::string name,
                                                 std::string section, std::string manual) {
    const std::string version(regscript::Tool().version);
    const auto date = regscript_docs::ReleaseDate(changelog, version);
    // Without an entry for this version there is no date, and both man pages fail with
    // missingEntry.
    if (!date) return std::nullopt;
    return regscript_docs::PageHeader{std::move(name), std::move(section), *date, "regscript " + version,
                                      std::move(manual)};
}

int Write(const std::string& path, const std::string& text) {
    return WriteFile(path, text) ? 0 : Fail("cannot write " + path);
}

// args leaves out the program name, so a size of 3 is the mode word and two operands.
int Run(const std::vector<std::string>& args) {
    const std::string missingEntry = "CHANGELOG has no '## " + std::string(regscript::Tool().version) +
                                     " (YYYY-MM-DD)' entry for this version";
    if (args.size() == 3 && args[0] == "man-page") {
        const auto changelog = ReadFile(args[1]);
        if (!changelog) return Fail("cannot read " + args[1]);
        const auto header = Header(*changelog, "regscript", "1", "User Commands");
        if (!header) return Fail(missingEntry);
        return Write(args[2], regscript_docs::ManPage(*header));
    }
    if (args.size() == 4 && args[0] == "script-page") {
        const auto changelog = ReadFile(args[1]);
        const auto markdown = ReadFile(args[2]);
        // Names the changelog if that failed, and otherwise the Markdown file.
        if (!changelog || !markdown) return Fail("cannot read " + (changelog ? args[2] : args[1]));
        const auto header = Header(*changelog, "regscript-script", "5", "File Formats");
        if (!header) return Fail(missingEntry);
        return Write(args[3], regscript_docs::ManPageFromMarkdown(*markdown, *header,
                                                                  "the registry script language of regscript"));
    }
    if (args.size() == 2 && args[0] == "completion") {
        return Write(args[1], regscript_docs::BashCompletion());
    }
    if (args.size() == 5 && args[0] == "debian-changelog") {
        const auto changelog = ReadFile(args[1]);
        if (!changelog) return Fail("cannot read " + args[1]);
        // Besides demanding an entry for this version, this ensures that at least one release was
        // parsed, so the optional dereferenced below holds a value.
        if (!regscript_docs::ReleaseDate(*changelog, regscript::Tool().version)) return Fail(missingEntry);
        const auto debian = regscript_docs::DebianChangelog(*changelog, args[2], args[3]);
        return Write(args[4], *debian);
    }
    std::fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
