// Files of regscript: script texts in UTF-8 or UTF-16LE, and registry files replaced atomically.
#pragma once

#include <string>

namespace regscript {

// A script as read: the name diagnostics give it and its text without a byte-order mark.
struct ScriptSource {
    std::string displayName;
    std::u16string text;
};

// Reads `path` ("-" for standard input) as UTF-8 (a byte-order mark is dropped) or UTF-16LE with a
// byte-order mark. False with `error` set when the file cannot be read, is not valid in its encoding,
// or holds a NUL character (the engine would stop reading there without a word).
[[nodiscard]] bool ReadScript(const std::string& path, ScriptSource& script, std::string& error);

// Reads the whole of `path` into `bytes`. `missing` is set, with `bytes` empty, when there is no such
// file; other failures return false with `error` set.
[[nodiscard]] bool ReadWholeFile(const std::string& path, std::string& bytes, bool& missing, std::string& error);

// Replaces `path` with `contents` only once they are complete on disk: writes a temporary file in the
// same folder and renames it over `path`. On failure `path` is left as it was.
[[nodiscard]] bool ReplaceFile(const std::string& path, const std::string& contents, std::string& error);

}  // namespace regscript
