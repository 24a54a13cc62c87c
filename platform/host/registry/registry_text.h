// The registry-editor text format as a document model: parse bytes into key sections, write them back,
// and compute the document of changes between two registry states.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace host::registry_text {

inline constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// One line under a key section: set a value (`"name"=...`, `@=...`) or delete it (`"name"=-`).
struct ValueEntry {
    std::u16string name;  // empty for the default value
    bool remove = false;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;  // the value's bytes as stored (REG_SZ text includes its terminator)
    int line = 0;                    // where it was read; 0 for entries built in code
};

// One `[PATH]` section with its entries, or a `[-PATH]` deletion of a subtree.
struct KeySection {
    std::u16string path;  // "HKEY_LOCAL_MACHINE\\SYSTEM\\..." as written (a short root name is kept as is)
    bool remove = false;
    std::vector<ValueEntry> values;
    int line = 0;
};

struct Document {
    std::vector<KeySection> keys;
};

// Reads a document (UTF-8 with or without a byte-order mark, or UTF-16LE with one). On success fills
// `document` and returns true; otherwise returns false with `error` reading "line N: what is wrong".
// Checks the syntax and the registry's limits (root names, key name and value name lengths, depth).
[[nodiscard]] bool Parse(std::string_view bytes, Document& document, std::string& error);

// Writes a document as UTF-8 text with LF line ends: the header, a blank line, then each section
// followed by a blank line. REG_SZ data that is UTF-16 text with exactly one terminating NUL and no line
// break is written as a quoted string; REG_DWORD of four bytes as dword:; everything else as hex.
// Names are written as they are: a name holding a line break, or an unpaired surrogate (written as
// U+FFFD), does not read back the same.
std::string Write(const Document& document);

// The document that, imported into the state `before` describes, gives the state `after` describes.
// Both must be plain exports (no deletions). Removed subtrees become `[-PATH]` (the topmost key only),
// removed values `"name"=-`; a key whose values keep their order only gets the changed ones. Key and
// value names that differ only in case count as the same.
[[nodiscard]] bool Diff(const Document& before, const Document& after, Document& changes, std::string& error);

}  // namespace host::registry_text
