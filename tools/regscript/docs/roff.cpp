// Roff escaping, and man pages from Markdown documents.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "tools/regscript/docs/generators.h"

namespace regscript_docs {
namespace {

// Turns Markdown into roff for the man macros in two layers. MarkdownToRoff walks the lines with
// one cursor and cuts them into blocks; Inline then turns a block's text into font changes and
// escaped characters. Code goes through Escape alone, so its Markdown characters stay literal.
// EscapeLineStart belongs last, on a finished output line, because roff reads a dot or apostrophe
// as a request just at the start of a line.
std::string EscapeLineStart(std::string line) {
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
        line.insert(0, "\\&");
    }
    return line;
}

// "\e" prints a backslash, and "\-" prints a minus sign rather than a typographic hyphen, so
// options can be copied from the page. "a-b\c" becomes "a\-b\ec".
std::string Escape(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\') {
            escaped += "\\e";
        } else if (c == '-') {
            escaped += "\\-";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// The closing delimiter of an emphasis opened at `at`, or npos: it must follow a non-blank.
std::size_t ClosingDelimiter(std::string_view text, std::size_t at, std::string_view delimiter) {
    const std::size_t open = at + delimiter.size();
    // A delimiter at the end of the text or before a space opens nothing, so the star in "2 * 3"
    // stays a star.
    if (open >= text.size() || text[open] == ' ') {
        return std::string_view::npos;
    }
    std::size_t close = text.find(delimiter, open);
    // A delimiter after a space cannot close: in "*a * b*" the middle star is passed over and the
    // last one closes.
    while (close != std::string_view::npos && text[close - 1] == ' ') {
        close = text.find(delimiter, close + 1);
    }
    return close;
}

// Declared ahead because Emphasis and Inline call each other; each nested call gets just the text
// between the delimiters, so the recursion ends.
std::string Inline(std::string_view text);

// Emphasis opened at `at` ("**", "*" or "_" up to its closing twin), appended to `out`; false when the
// delimiter there opens none.
bool Emphasis(std::string_view text, std::size_t& at, std::string& out) {
    // "**" is tried before "*", or strong text would be taken for emphasis that starts with a
    // star.
    for (const std::string_view delimiter : {"**", "*", "_"}) {
        if (text.substr(at, delimiter.size()) != delimiter) {
            continue;
        }
        // An underscore inside a word (NAME_LIKE_THIS) is a letter.
        if (delimiter == "_" && at > 0 && std::isalnum(static_cast<unsigned char>(text[at - 1]))) {
            return false;
        }
        const auto close = ClosingDelimiter(text, at, delimiter);
        if (close == std::string_view::npos) {
            // at and out are untouched on failure, so Inline writes one character and tries again
            // at the next. In "**abc*" the first star is printed and "*abc*" then becomes italic.
            return false;
        }
        const auto font = delimiter == "**" ? "\\fB" : "\\fI";
        // For "**run**" at 0, close is 5: three characters from position 2 are converted, and at
        // moves on to 7.
        out += font + Inline(text.substr(at + delimiter.size(), close - at - delimiter.size())) + "\\fR";
        at = close + delimiter.size();
        return true;
    }
    return false;
}

// Inline Markdown: `code` and **strong** in bold, *emphasis* and _emphasis_ in italics, [text](link) as
// its text; everything else escaped.
std::string Inline(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // Code is looked for before emphasis, so stars and underscores between backticks stay
        // literal. A backtick without a partner falls through and is printed.
        if (text[i] == '`') {
            const auto close = text.find('`', i + 1);
            if (close != std::string_view::npos) {
                out += "\\fB" + Escape(text.substr(i + 1, close - i - 1)) + "\\fR";
                i = close + 1;
                continue;
            }
        }
        if (Emphasis(text, i, out)) {
            continue;
        }
        if (text[i] == '[') {
            // In "[text](link)" middle is 5 and close is 11. The link's target is dropped, while
            // its text may itself hold code or emphasis.
            const auto middle = text.find("](", i);
            const auto close = middle == std::string_view::npos ? middle : text.find(')', middle);
            if (close != std::string_view::npos) {
                out += Inline(text.substr(i + 1, middle - i - 1));
                i = close + 1;
                continue;
            }
        }
        out += Escape(text.substr(i, 1));
        ++i;
    }
    return out;
}

std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// A line feed at the end adds no empty last line: "a\n\nb\n" gives "a", "" and "b". Removing the
// carriage return makes both kinds of line ending read alike.
std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// marker and rest are set only when the result is true.
bool IsListItem(const std::string& line, std::string& marker, std::string& rest) {
    const std::string trimmed = Trim(line);
    // The space after the marker is required, so a paragraph that starts with "**bold**" is not
    // taken for a list.
    if (trimmed.size() > 2 && (trimmed[0] == '-' || trimmed[0] == '*') && trimmed[1] == ' ') {
        marker = "\\(bu";
        rest = trimmed.substr(2);
        return true;
    }
    std::size_t digits = 0;
    while (digits < trimmed.size() && std::isdigit(static_cast<unsigned char>(trimmed[digits]))) ++digits;
    // For "12. text" digits is 2, the marker is "12." and the rest starts at position 4; "3.5 mm"
    // has no space after the dot and is no item.
    if (digits > 0 && digits + 1 < trimmed.size() && trimmed[digits] == '.' && trimmed[digits + 1] == ' ') {
        marker = trimmed.substr(0, digits + 1);
        rest = trimmed.substr(digits + 2);
        return true;
    }
    return false;
}

std::vector<std::string> TableCells(const std::string& line) {
    std::string row = Trim(line);
    // The outer bars are removed first, since they would otherwise add empty cells at both ends.
    if (!row.empty() && row.front() == '|') row.erase(0, 1);
    if (!row.empty() && row.back() == '|') row.pop_back();
    std::vector<std::string> cells;
    std::string cell;
    for (std::size_t i = 0; i < row.size(); ++i) {
        // "\|" is a bar inside a cell: "| a \| b | c |" gives the two cells "a | b" and "c".
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            cell += '|';
            ++i;
        } else if (row[i] == '|') {
            cells.push_back(Trim(cell));
            cell.clear();
        } else {
            cell += row[i];
        }
    }
    cells.push_back(Trim(cell));
    return cells;
}

// Accepts rows such as "|:---|---:|". A row whose cells are all empty also passes, and Table
// leaves it out.
bool IsTableSeparator(const std::string& line) {
    return Trim(line).find_first_not_of("|:- ") == std::string::npos;
}

class MarkdownToRoff {
public:
    explicit MarkdownToRoff(std::vector<std::string> lines) : lines_(std::move(lines)) {}

    // Each handler starts with at_ on its block's first line and must leave it past the last one,
    // or this loop would not end. Indented code is tested before headings, tables, quotes and
    // lists, because those look at the trimmed line: "    # x" is code, not a heading.
    std::string Convert() {
        while (at_ < lines_.size()) {
            const std::string& line = lines_[at_];
            const std::string trimmed = Trim(line);
            std::string marker, rest;
            if (trimmed.empty()) {
                ++at_;
            } else if (trimmed.rfind("<!--", 0) == 0) {
                SkipComment();
            } else if (trimmed.rfind("```", 0) == 0) {
                CodeBlock();
            } else if (IsIndentedCode(line)) {
                IndentedCodeBlock();
            } else if (trimmed[0] == '#') {
                Heading(trimmed);
            } else if (trimmed[0] == '|') {
                Table();
            } else if (trimmed[0] == '>') {
                Quote();
            } else if (IsListItem(line, marker, rest)) {
                ListItem(marker, rest);
            } else {
                Paragraph();
            }
        }
        return out_;
    }

private:
    // Tells where a paragraph or list item stops. Indented code is not in the list, so an indented
    // line right after paragraph text continues that paragraph. The empty test comes first and
    // makes trimmed[0] valid.
    bool StartsBlock(const std::string& line) const {
        const std::string trimmed = Trim(line);
        std::string marker, rest;
        return trimmed.empty() || trimmed[0] == '#' || trimmed.rfind("```", 0) == 0 || trimmed[0] == '|' ||
               trimmed[0] == '>' || IsListItem(line, marker, rest);
    }

    static bool IsIndentedCode(const std::string& line) {
        return line.rfind("    ", 0) == 0 || line.rfind('\t', 0) == 0;
    }

    // Lines indented by four spaces (or a tab), after a blank line; blank lines inside it belong to it
    // when more indented lines follow.
    void IndentedCodeBlock() {
        out_ += ".PP\n.RS 4\n.nf\n";
        std::size_t blanks = 0;
        while (at_ < lines_.size() && (IsIndentedCode(lines_[at_]) || Trim(lines_[at_]).empty())) {
            if (Trim(lines_[at_]).empty()) {
                ++blanks;
            } else {
                // Blank lines are held back until another code line follows, so those at the end
                // of the block are dropped.
                out_ += std::string(blanks, '\n');
                blanks = 0;
                const std::string& line = lines_[at_];
                // Tabs are expanded before escaping, because escapes lengthen the line and would
                // shift the columns.
                out_ += EscapeLineStart(Escape(ExpandTabs(line.substr(line[0] == '\t' ? 1 : 4)))) + "\n";
            }
            ++at_;
        }
        out_ += ".fi\n.RE\n";
    }

    // Drops whole lines up to the one holding "-->", including text after it. A comment left open
    // runs to the end; at_ may then pass the size, which the loops' "<" tests allow.
    void SkipComment() {
        while (at_ < lines_.size() && lines_[at_].find("-->") == std::string::npos) ++at_;
        ++at_;
    }

    void Heading(const std::string& trimmed) {
        const auto level = trimmed.find_first_not_of('#');
        const std::string title = Trim(trimmed.substr(level));
        ++at_;
        if (level == 1) {
            // The document's title: the page's NAME line says it; what follows it describes.
            out_ += ".SH DESCRIPTION\n";
            return;
        }
        if (level == 2) {
            std::string upper;
            // Capitals are made before Inline adds its escapes, since "\fB" in capitals would be a
            // different escape.
            for (const char c : title) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            out_ += ".SH \"" + Inline(upper) + "\"\n";
        } else {
            out_ += ".SS \"" + Inline(title) + "\"\n";
        }
    }

    // A fenced block; its info string ("script --unregister") shown as a label, since the text may refer
    // to blocks by it.
    void CodeBlock() {
        const std::string info = Trim(Trim(lines_[at_]).substr(3));
        ++at_;
        out_ += ".PP\n";
        if (!info.empty()) {
            out_ += EscapeLineStart("\\fI" + Escape(info) + "\\fR:") + "\n";
        }
        out_ += ".RS 4\n.nf\n";
        // The block ends at the next line that starts with three backticks, or at the end of the
        // document.
        while (at_ < lines_.size() && Trim(lines_[at_]).rfind("```", 0) != 0) {
            out_ += EscapeLineStart(Escape(ExpandTabs(lines_[at_]))) + "\n";
            ++at_;
        }
        ++at_;
        out_ += ".fi\n.RE\n";
    }

    // Tabs to the next multiple of four columns, as the document shows them, not at roff's tab stops.
    static std::string ExpandTabs(const std::string& line) {
        std::string expanded;
        for (const char c : line) {
            if (c == '\t') {
                // In "ab\tc" the tab comes at column 2 and adds two spaces; at column 4 it adds
                // four.
                expanded.append(4 - expanded.size() % 4, ' ');
            } else {
                expanded += c;
            }
        }
        return expanded;
    }

    void Table() {
        std::vector<std::vector<std::string>> rows;
        while (at_ < lines_.size() && Trim(lines_[at_]).rfind('|', 0) == 0) {
            if (!IsTableSeparator(lines_[at_])) rows.push_back(TableCells(lines_[at_]));
            ++at_;
        }
        // The widest row sets the number of columns; shorter rows are filled up with empty cells.
        std::size_t columns = 0;
        for (const auto& row : rows) columns = std::max(columns, row.size());
        // Input for the tbl preprocessor, with a tab between cells. Three columns give the format
        // "lb lx lx.": the first bold, the others sharing the remaining width; the dot ends the
        // format.
        out_ += ".PP\n.TS\nallbox tab(\t);\n";
        for (std::size_t c = 0; c < columns; ++c) out_ += c == 0 ? "lb" : " lx";
        out_ += ".\n";
        for (const auto& row : rows) {
            std::string line;
            for (std::size_t c = 0; c < columns; ++c) {
                const std::string cell = c < row.size() ? Inline(row[c]) : "";
                // Cells after the first are text blocks, which tbl can wrap. "T{" must end its
                // line and "T}" must start one, hence the line feeds.
                line += (c == 0 ? "" : "\t") + (columns > 1 && c > 0 ? "T{\n" + cell + "\nT}" : cell);
            }
            out_ += EscapeLineStart(line) + "\n";
        }
        out_ += ".TE\n.sp\n";
    }

    void Quote() {
        std::string text;
        while (at_ < lines_.size() && Trim(lines_[at_]).rfind('>', 0) == 0) {
            // Lines are joined before Inline runs, so emphasis may span a line break.
            text += Trim(Trim(lines_[at_]).substr(1)) + " ";
            ++at_;
        }
        out_ += ".RS 4\n" + EscapeLineStart(Inline(Trim(text))) + "\n.RE\n";
    }

    void ListItem(const std::string& marker, const std::string& first) {
        std::string text = first;
        ++at_;
        // Continuation lines: indented, not a new item.
        while (at_ < lines_.size() && !StartsBlock(lines_[at_]) && lines_[at_][0] == ' ') {
            // The loop stops at blank lines, so indexing a line's first character is valid there.
            text += " " + Trim(lines_[at_]);
            ++at_;
        }
        out_ += ".IP \"" + marker + "\" 4\n" + EscapeLineStart(Inline(text)) + "\n";
    }

    // Convert comes here only after ruling out whatever StartsBlock accepts, so at least one line
    // is consumed.
    void Paragraph() {
        std::string text;
        while (at_ < lines_.size() && !StartsBlock(lines_[at_])) {
            text += Trim(lines_[at_]) + " ";
            ++at_;
        }
        out_ += ".PP\n" + EscapeLineStart(Inline(Trim(text))) + "\n";
    }

    std::vector<std::string> lines_;
    // Index of the next line to convert, shared by Convert and the block handlers.
    std::size_t at_ = 0;
    std::string out_;
};

}  // namespace

// Escape has to run first: it would turn the backslash of an inserted "\&" into "\e" and print it.
std::string RoffEscape(std::string_view text) { return EscapeLineStart(Escape(text)); }

std::string ManPageFromMarkdown(std::string_view markdown, const PageHeader& header, std::string_view summary) {
    // The first line asks man to run tbl, which Table's output needs, and it counts only as the
    // very first line.
    std::string page = "'\\\" t\n.\\\" Made from a Markdown document at build time; edit the document.\n";
    page += ".TH \"" + header.name + "\" \"" + header.section + "\" \"" + header.date + "\" \"" + header.source +
            "\" \"" + header.manual + "\"\n";
    page += ".SH NAME\n" + Escape(header.name) + " \\- " + Escape(summary) + "\n";
    page += MarkdownToRoff(Lines(markdown)).Convert();
    return page;
}

}  // namespace regscript_docs
