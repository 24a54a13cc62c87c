// The documents made at build time from the project's own declarations and texts: the man pages, the
// bash completion and the Debian changelog. Each returns the document's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace regscript_docs {

// The page's header fields: .TH NAME SECTION DATE SOURCE MANUAL.
struct PageHeader {
    std::string name;     // "regscript"
    std::string section;  // "1"
    std::string date;     // "2026-12-29"
    std::string source;   // "regscript 2.3.3816"
    std::string manual;   // "User Commands"
};

// regscript(1) from the command-line declarations.
[[nodiscard]] std::string ManPage(const PageHeader& header);

// A man page from a Markdown document (headings, paragraphs, lists, fenced code, tables, quotes,
// inline code and emphasis); `summary` is the NAME line's text after the dash.
[[nodiscard]] std::string ManPageFromMarkdown(std::string_view markdown, const PageHeader& header,
                                              std::string_view summary);

// The bash completion script from the command-line declarations.
[[nodiscard]] std::string BashCompletion();

// The Debian changelog from CHANGELOG.md ("## VERSION (YYYY-MM-DD)" headings, "- " entries); nothing
// when the file has no entry in that form.
[[nodiscard]] std::optional<std::string> DebianChangelog(std::string_view changelog, std::string_view package,
                                                         std::string_view maintainer);

// The date (YYYY-MM-DD) of `version`'s entry in CHANGELOG.md; nothing when it has none.
[[nodiscard]] std::optional<std::string> ReleaseDate(std::string_view changelog, std::string_view version);

// Roff text: backslashes and dashes escaped, a leading '.' or '\'' kept from being read as a request.
[[nodiscard]] std::string RoffEscape(std::string_view text);

}  // namespace regscript_docs
