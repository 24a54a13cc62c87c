// The expansion pass again, keeping for every unit of the expanded text the place it came from.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

class CSubstitutionTable;

namespace regscript {

// An expanded text and, for each of its units and for its end, an offset in the unexpanded text.
struct ExpansionMap {
    std::u16string expanded;
    std::vector<std::size_t> origins;  // expanded.size() + 1 entries
    // Where the expansion failed (offset of the "%" that opened the placeholder) and why.
    std::optional<std::size_t> failureOffset;
    std::string failure;

    // The unexpanded offset of expanded offset `at`: a place inside an inserted value is the start of
    // its placeholder; the end of the text is the end of the text.
    [[nodiscard]] std::size_t OriginOf(std::size_t at) const;
};

// Expands `text` as the engine's expansion pass does, with the same character stepping and the same
// lookups in `substitutions`, and records where each unit came from.
[[nodiscard]] ExpansionMap ExpandWithOrigins(const std::u16string& text, const CSubstitutionTable& substitutions);

}  // namespace regscript
