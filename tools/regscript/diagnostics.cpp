// The one place where script diagnostics are written: "FILE:LINE:COLUMN: expected ..., found ..." on
// standard error, from the engine's record of where and why it stopped.
#include "tools/regscript/diagnostics.h"

#include <cstdio>
#include <string_view>

#include "engine/runner/script_tables.h"
#include "platform/host/host_control.h"
#include "platform/host/registry/registry_text.h"

namespace regscript {
namespace {

using E = ScriptExpectation;

// A found token is shown up to this many units.
constexpr std::size_t kShownTokenUnits = 60;

// Range of the second unit of a UTF-16 surrogate pair; PositionOf uses it to count a pair as one
// column.
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The view borrows the span's buffer, with `end` exclusive, so it must not outlive that text. A
// span with a null `begin` gives an empty view.
std::u16string_view Text(ScriptSpan span) {
    return span.begin == nullptr ? std::u16string_view() : std::u16string_view(span.begin, span.end - span.begin);
}

std::string Utf8(std::u16string_view text) { return host::Utf8FromUtf16(text); }

// The text on one line, in the one form every message shows names in: control units as <U+XXXX>.
std::string OnOneLine(std::u16string_view text) { return host::registry_text::ShownName(text); }

// The cut is made in UTF-16 units before control units are spelled out, so the result can be
// longer than the limit: 60 units are shown whole, 61 as the first 60 and "...".
std::string Shortened(std::u16string_view text) {
    return text.size() <= kShownTokenUnits ? OnOneLine(text) : OnOneLine(text.substr(0, kShownTokenUnits)) + "...";
}

// A token as the script writes it: a quoted one with its apostrophes, a bare one put in apostrophes.
std::string Shown(ScriptSpan span) {
    const std::u16string_view text = Text(span);
    // Emptiness is tested first because front() needs at least one unit; an empty span ends up as
    // a bare pair of apostrophes.
    if (!text.empty() && text.front() == u'\'') return Shortened(text);
    return "'" + Shortened(text) + "'";
}

// "HKCR, HKCU, ... or their long names": the names of the root-key table that are not a root's long name.
std::string RootKeyChoices() {
    std::string shortNames;
    for (const RootKeyRow& row : kRootKeys) {
        const std::u16string_view longName = RootKeyFullName(RootKeyTable(row.name));
        // A row whose name is already the root's full name is left out, as the closing words "or
        // their long names" stand for it.
        if (longName == row.name) continue;
        shortNames += (shortNames.empty() ? "" : ", ") + Utf8(row.name);
    }
    return shortNames + " or their long names";
}

// "S, M, D or B", from the value-type table.
std::string TypeLetterChoices() {
    std::string letters;
    const std::size_t count = std::size(kValueTypes);
    for (std::size_t i = 0; i < count; ++i) {
        // The separator goes before each letter, " or " before the last: S, M, D, B gives "S, M, D
        // or B". Testing i == 0 first keeps a single-row table free of a leading " or ".
        letters += (i == 0 ? "" : i + 1 == count ? " or " : ", ") + Utf8(kValueTypes[i].letter);
    }
    return letters;
}

// The phrase after "expected". E::None, and a value without a case here, leave the switch for the
// general wording at the end.
std::string Expected(const ScriptStop& stop) {
    const std::string subject = stop.subject.begin == nullptr ? std::string() : Shown(stop.subject);
    switch (stop.expected) {
        case E::None: break;
        case E::RootKey: return "a root key (" + RootKeyChoices() + ")";
        case E::OpenBraceAfterRoot: return "'{' after root key " + subject;
        case E::EntryOrBlockEnd: return "an entry or '}'";
        case E::KeyNameAfterKeyword: return "a key name after " + subject;
        case E::NameAfterNoRemove: return "a key name or Val after NoRemove";
        case E::KeyNameWithoutBackslash:
            return "a key name without a backslash (name one key per level, with a block for each)";
        case E::TokenAfterKeyName: return "'=', '{', an entry or '}' after the key name";
        case E::TokenAfterBlock: return "an entry or '}' after the block";
        case E::NestingWithinBound: return "blocks nested at most " + std::to_string(kMaxBlockDepth) + " deep";
        case E::ValueName: return "a value name after Val";
        case E::EqualsAfterValueName: return "'=' after value name " + subject;
        case E::TypeLetter: return "a value type (" + TypeLetterChoices() + ")";
        case E::ValueText: return "the value's text";
        // The upper bound is 2^32 - 1, the largest 32-bit unsigned value.
        case E::Number: return "a number from 0 to 4294967295";
        case E::EvenDigitCount: return "an even number of hexadecimal digits";
        case E::TokenAfterValue: return "an entry or '}' after the value";
        case E::PlaceholderEnd: return "the '%' that closes the placeholder (write %% for a percent sign)";
        case E::PlaceholderName:
            return "a placeholder name of at most " + std::to_string(kMaxPlaceholderNameUnits) + " units";
        case E::KnownPlaceholder: {
            // Drops the first and last unit, so %NAME% is offered as NAME in the --define hint.
            // The found span must not be empty: substr(1) on an empty view throws.
            const std::string name = Shortened(Text(stop.found).substr(1, Text(stop.found).size() - 2));
            return "a placeholder with a substitution (give --define " + name + "=VALUE)";
        }
    }
    return "a well-formed script";
}

// The phrase after "found". The kinds of miss with their own wording return from the switch; a
// mismatch goes on to show the token. `quoteAt` is read for an unclosed quote only.
std::string Found(const ScriptStop& stop, const std::string& quoteAt) {
    switch (stop.miss) {
        case ScriptMiss::EndOfText: return "the end of the text";
        case ScriptMiss::UnclosedBlock: return "the end of the text before the '}' of the block opened here";
        case ScriptMiss::UnclosedQuote: return "the end of the text inside the quote opened at " + quoteAt;
        case ScriptMiss::TokenTooLong:
            return "a token longer than " + std::to_string(kTokenUnits - 2) + " units, " + Shown(stop.found);
        case ScriptMiss::Mismatch: break;
    }
    if (stop.expected == E::PlaceholderName) {
        // Continues the wording of Expected, "a placeholder name of at most ...": the two
        // delimiters are not counted, so %ABC%, five units, is "one of 3 units".
        return "one of " + std::to_string(Text(stop.found).size() - 2) + " units, " + Shortened(Text(stop.found));
    }
    if (stop.expected == E::KnownPlaceholder) return Shortened(Text(stop.found));
    return Shown(stop.found);
}

void WriteLine(const std::string& fileName, const std::u16string& script, std::size_t offset,
               const std::string& message) {
    std::fprintf(stderr, "%s:%s: %s\n", fileName.c_str(), LineColumn(script, offset).c_str(), message.c_str());
    // Pushes the line out at once, even where standard error has been given a buffer.
    std::fflush(stderr);
}

}  // namespace

TextPosition PositionOf(const std::u16string& text, std::size_t offset) {
    TextPosition position{1, 1};
    // An offset at or past the end gives the position just after the last character, which a stop
    // at the end of the text needs.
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

// Maps an offset in the expanded text back to the script. Substitutions must be in ascending order
// of expandedOffset, since the loop stops at the first one beyond `at`. With a%X%b expanded to
// "alongb", offset 3 lies in the replacement and gives 1, where the placeholder starts; offset 5,
// the b, gives 4 + (5 - 5) = 4.
std::size_t ExpansionOffsets::SourceOffset(std::size_t at) const {
    std::size_t sourceEnd = 0;
    std::size_t expandedEnd = 0;
    for (const ExpansionSubstitution& substitution : substitutions) {
        if (at < substitution.expandedOffset) break;
        // Every unit of a replacement maps to the start of its placeholder. An empty replacement
        // never matches here, so its offset maps to the text after the placeholder.
        if (at < substitution.expandedOffset + substitution.expandedUnits) return substitution.sourceOffset;
        sourceEnd = substitution.sourceOffset + substitution.sourceUnits;
        expandedEnd = substitution.expandedOffset + substitution.expandedUnits;
    }
    // Outside replacements both texts run in step, so the distance from the last substitution
    // passed, or from the start if there was none, is the same in each.
    return sourceEnd + (at - expandedEnd);
}

std::string DescribeStop(const ScriptStop& stop, const std::string& quoteAt) {
    return "expected " + Expected(stop) + ", found " + Found(stop, quoteAt);
}

void ReportExpansionStop(const std::string& fileName, const std::u16string& script, const ScriptStop& stop) {
    // `stop.at` must point into this very string's buffer, not a copy's. The stop refers to the
    // unexpanded script, so the offset needs no mapping.
    const auto offset = static_cast<std::size_t>(stop.at - script.c_str());
    WriteLine(fileName, script, offset, DescribeStop(stop, {}));
}

// The walk ran on the expanded text, so the stop's pointers are measured from `expanded`, which
// must be the start of that same buffer, and mapped back before a position is shown.
void ReportWalkStop(const std::string& fileName, const std::u16string& script, const char16_t* expanded,
                    const ExpansionOffsets& offsets, const ScriptStop& stop) {
    const auto sourceOf = [&](const char16_t* at) {
        return offsets.SourceOffset(static_cast<std::size_t>(at - expanded));
    };
    // A null `begin` has no distance from `expanded`, so it gives no position. For an unclosed
    // quote, the found span begins at the opening apostrophe.
    const std::string quoteAt = stop.found.begin == nullptr ? std::string() : LineColumn(script, sourceOf(stop.found.begin));
    // A block the text ended in is shown at its opening brace: that is where the missing '}' belongs.
    const char16_t* shownAt = stop.miss == ScriptMiss::UnclosedBlock ? stop.openBrace : stop.at;
    // Line and column are counted in the script as written, the text the mapped offset belongs to.
    WriteLine(fileName, script, sourceOf(shownAt), DescribeStop(stop, quoteAt));
}

}  // namespace regscript
