// The one place where script diagnostics are written: "FILE:LINE:COLUMN: message" on standard error.
#include "tools/regscript/diagnostics.h"

#include <cstdio>

namespace regscript {
namespace {

bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

TextPosition PositionOf(const std::u16string& text, std::size_t offset) {
    TextPosition position{1, 1};
    const std::size_t end = offset < text.size() ? offset : text.size();
    for (std::size_t i = 0; i < end; ++i) {
        if (text[i] == u'\n') {
            ++position.line;
            position.column = 1;
        } else if (!IsLowSurrogate(text[i]) || i == 0 || text[i - 1] < 0xD800 || text[i - 1] > 0xDBFF) {
            // The second unit of a surrogate pair is the same character as the first.
            ++position.column;
        }
    }
    return position;
}

std::string LineColumn(const std::u16string& text, std::size_t offset) {
    const TextPosition position = PositionOf(text, offset);
    return std::to_string(position.line) + ":" + std::to_string(position.column);
}

void ReportAt(const std::string& fileName, const std::u16string& text, std::size_t offset, const std::string& message) {
    std::fprintf(stderr, "%s:%s: %s\n", fileName.c_str(), LineColumn(text, offset).c_str(), message.c_str());
    std::fflush(stderr);
}

}  // namespace regscript
