// The one place where script diagnostics are written: "FILE:LINE:COLUMN: message" on standard error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace regscript {

// Line (from 1) and column (from 1, in characters) of `offset` in `text`; lines end at line feeds.
struct TextPosition {
    std::size_t line;
    std::size_t column;
};
[[nodiscard]] TextPosition PositionOf(const std::u16string& text, std::size_t offset);
// "LINE:COLUMN" of `offset` in `text`.
[[nodiscard]] std::string LineColumn(const std::u16string& text, std::size_t offset);

// Writes "FILE:LINE:COLUMN: message" for `offset` of the unexpanded script `text` to standard error.
void ReportAt(const std::string& fileName, const std::u16string& text, std::size_t offset, const std::string& message);

}  // namespace regscript
