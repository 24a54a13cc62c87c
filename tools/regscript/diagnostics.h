// The one place where script diagnostics are written: "FILE:LINE:COLUMN: expected ..., found ..." on
// standard error, from the engine's record of where and why it stopped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "engine/runner/script_runner.h"

namespace regscript {

// Line (from 1) and column (from 1, in characters) of `offset` in `text`; lines end at line feeds.
struct TextPosition {
    std::size_t line;
    std::size_t column;
};
[[nodiscard]] TextPosition PositionOf(const std::u16string& text, std::size_t offset);
// "LINE:COLUMN" of `offset` in `text`.
[[nodiscard]] std::string LineColumn(const std::u16string& text, std::size_t offset);

// The substitutions an expansion reported, which map places in the expanded text back to the script.
class ExpansionOffsets final : public IExpansionObserver {
public:
    void Substituted(const ExpansionSubstitution& substitution) override { substitutions.push_back(substitution); }
    // The script offset of expanded offset `at`; a place inside an inserted value is its placeholder's.
    [[nodiscard]] std::size_t SourceOffset(std::size_t at) const;

private:
    std::vector<ExpansionSubstitution> substitutions;
};

// What `stop` says was expected and found, in words: "expected ..., found ...". `quoteAt` gives the
// "LINE:COLUMN" of the opening apostrophe of an unclosed quote.
[[nodiscard]] std::string DescribeStop(const ScriptStop& stop, const std::string& quoteAt);

// Writes the location line of an expansion of `script` that stopped at `stop`.
void ReportExpansionStop(const std::string& fileName, const std::u16string& script, const ScriptStop& stop);
// Writes the location line of a walk of `expanded`, the expansion of `script`, that stopped at `stop`.
void ReportWalkStop(const std::string& fileName, const std::u16string& script, const char16_t* expanded,
                    const ExpansionOffsets& offsets, const ScriptStop& stop);

}  // namespace regscript
