// The registry-editor text format: key sections read one at a time or as a document, a writer that
// keeps, refuses or marks the names the text cannot hold, and the changes between two exports.
#pragma once

#include <cstdint>
#include <span>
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

// Reads a document one key section at a time: a large document is never held whole in another form.
// Decodes each line as it comes (UTF-8 with or without a byte-order mark, or UTF-16LE with one) and
// checks what Parse checks.
class SectionReader {
public:
    explicit SectionReader(std::string_view bytes);
    // Reads the next section (its values included) into `section`, replacing what it held. False at the
    // end of the document, or at the first failure: Failed() is then true and Error() reads
    // "line N: what is wrong".
    [[nodiscard]] bool Next(KeySection& section);
    [[nodiscard]] bool Failed() const { return failed_; }
    [[nodiscard]] const std::string& Error() const { return error_; }

private:
    bool Fail(int line, const std::string& what);
    bool NextLine();
    bool ReadHeader();
    static bool CheckPath(std::u16string_view path, bool remove, std::string& what);
    static bool ReadSection(std::u16string_view text, int number, KeySection& section, std::string& what);
    bool JoinContinuations(std::u16string& data, int& where, std::string& what);
    bool ReadValue(std::u16string_view text, int number, KeySection& section, std::string& what, int& where);
    bool ReadData(std::u16string_view rest, ValueEntry& entry, std::string& what, int& where);
    bool ReadHex(std::u16string_view rest, ValueEntry& entry, std::string& what, int& where);

    std::string_view bytes_;
    std::size_t at_ = 0;
    bool utf16_ = false;
    std::u16string line_;  // the current line, decoded, without its line end
    int number_ = 0;       // its line number
    bool pending_ = false;  // the current line is a section line not yet taken
    bool started_ = false;
    bool ended_ = false;
    bool failed_ = false;
    std::string error_;
};

// Reads a document (UTF-8 with or without a byte-order mark, or UTF-16LE with one). On success fills
// `document` and returns true; otherwise returns false with `error` reading "line N: what is wrong".
// Checks the syntax and the registry's limits (root names, key name and value name lengths, depth).
[[nodiscard]] bool Parse(std::string_view bytes, Document& document, std::string& error);

// Writes registry-editor text as UTF-8 with LF line ends: the header, a blank line, then each section
// followed by a blank line. REG_SZ data that is UTF-16 text with exactly one terminating NUL and no line
// break is written as a quoted string; REG_DWORD of four bytes as dword:; everything else as hex.
// Names that would not read back the same (holding a line break, a NUL or an unpaired surrogate) are
// what the kinds of writer differ in: an exact writer refuses the first one (Error() names it), a lossy
// one writes it as it stands (an unpaired surrogate as U+FFFD), and a comparable one writes such units
// as byte sequences that valid UTF-8 never holds, so that its text differs whenever the states differ
// (a text for comparing, not for reading back).
enum class NameForm { Exact, Lossy, Comparable };

class TextWriter {
public:
    // Writes into `buffer`, whose contents are dropped and whose capacity is kept: a caller that knows
    // about how long the text will be spares the copies of growing it.
    explicit TextWriter(NameForm form, std::string buffer = {});
    [[nodiscard]] bool Section(std::u16string_view path, bool remove);
    [[nodiscard]] bool Value(std::u16string_view name, bool remove, std::uint32_t type, std::span<const std::uint8_t> data);
    [[nodiscard]] bool Entry(const ValueEntry& entry);
    [[nodiscard]] bool Failed() const { return failed_; }
    [[nodiscard]] const std::string& Error() const { return error_; }
    // The text written so far, its last section ended; the writer is spent.
    [[nodiscard]] std::string Take();

private:
    bool Refuse(const std::string& what, const char* problem);
    void EndSection();

    std::string Encoded(std::u16string_view name) const;

    NameForm form_;
    bool open_ = false;
    bool failed_ = false;
    std::string out_;
    std::u16string path_;
    std::string error_;
};

// The document as an exact TextWriter writes it; false with `error` naming a name it cannot hold.
[[nodiscard]] bool Write(const Document& document, std::string& text, std::string& error);
// The document as a lossy TextWriter writes it.
std::string Write(const Document& document);

// A name as a message shows it: line breaks, NUL and other control characters and unpaired surrogates
// as <U+XXXX>, the rest as UTF-8.
std::string ShownName(std::u16string_view name);

// The changes that, imported into the state exported as `before`, give the state exported as `after`,
// as text that a TextWriter of `form` writes. Both must be exports: no deletions, keys in the order an export
// lists them (each once, a key's subtree right after it). Removed subtrees become `[-PATH]` (the
// topmost key only) and come first; removed values `"name"=-`; a key whose values keep their order
// only gets the changed ones. Key and value names that differ only in case count as the same. Reads
// both texts one section at a time. False with `error` for a text that is not such an export, or a
// name the writer refuses.
[[nodiscard]] bool DiffExports(std::string_view before, std::string_view after, NameForm form, std::string& changes,
                               std::string& error);

}  // namespace host::registry_text
