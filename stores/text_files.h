// Files of regscript: script texts in UTF-8 or UTF-16LE, and bounded reads of whole files. What the
// stores write is in stores/.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace regscript {

// Registry files and scripts larger than this are refused before they are read: enough for the export
// of a whole SYSTEM hive, small enough that the tool's few copies of it fit in memory.
inline constexpr std::size_t kMaxFileBytes = std::size_t{512} << 20;

// A script as read: the name diagnostics give it (shown as ShownText shows it) and its text without a
// byte-order mark.
struct ScriptSource {
    std::string displayName;
    std::u16string text;
};

// Reads `path` ("-" for standard input) as UTF-8 (a byte-order mark is dropped) or UTF-16LE with a
// byte-order mark. False with `error` set when the file cannot be read, is not valid in its encoding,
// or holds a NUL character (the engine would stop reading there without a word). A pipe or device is
// read up to kMaxFileBytes; a FIFO only while a process has it open for writing (one that none has is
// refused at once), and a socket is refused.
[[nodiscard]] bool ReadScript(const std::string& path, ScriptSource& script, std::string& error);

// Reads the whole of the regular file `path` into `bytes`. `missing` is set, with `bytes` empty, when
// there is no such file; other failures (a file over kMaxFileBytes, or anything but a regular file,
// refused before it is opened for good) return false with `error` set.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error);

// Reads what is left of an open descriptor, at most kMaxFileBytes; `name` is the file in messages, as
// ShownText shows it.
[[nodiscard]] bool ReadDescriptor(int descriptor, const std::string& name, std::string& bytes, std::string& error);

// A name from the command line or a file as every message shows it, so that no name can break a line
// or forge one: control characters as <U+XXXX> (the form stored registry names are shown in), a byte
// that is not part of valid UTF-8 as <0xHH>, the rest as it is.
[[nodiscard]] std::string ShownText(std::string_view name);

}  // namespace regscript
