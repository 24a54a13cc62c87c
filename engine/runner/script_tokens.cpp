// Script tokens: blanks, quoted and bare tokens read into fixed buffers from the runner's cursor.
#include <cstddef>
#include <cstdint>

#include "engine/runner/plain_runs.h"
#include "engine/runner/script_runner.h"

using namespace platform;

namespace {

// No bound but the text's own end.
constexpr std::size_t kWholeText = SIZE_MAX;

bool IsBlank(char16_t unit) { return plain_runs::EndsBlankRun::IsBlank(unit); }

// Blank runs and tokens of a script are mostly a few units long: that many units are stepped one at a
// time, with a test and a branch each, before a run goes on to the block scans.
constexpr std::size_t kScalarUnits = 16;
// Quoted tokens of a script (value texts) are read unit by unit up to this many units.
constexpr std::size_t kShortQuotedUnits = 32;

using plain_runs::EndsBareRun;
using plain_runs::EndsBlankRun;
using plain_runs::EndsQuotedRun;

// Where the blanks at `at` end, stepping as SkipBlanks steps. Inlined into ReadToken, which skips
// blanks before every token.
inline const char16_t* BlanksEnd(const char16_t* at) {
    for (std::size_t units = 0; IsBlank(*at); ++units) {
        if (units == kScalarUnits) {
            at += plain_runs::RunLength<EndsBlankRun>(at, kWholeText);
            units = 0;
            if (!IsBlank(*at)) break;
        }
        at = at[1] < 0x80 ? at + 1 : CharNextW(at);  // a blank is ASCII: Step needs only the unit after it
    }
    return at;
}

}  // namespace

void CRegScriptRunner::SkipBlanks() { cursor = BlanksEnd(cursor); }

bool CRegScriptRunner::AtQuotedEnd() const { return *cursor == u'\'' && *plain_runs::Step(cursor) != u'\''; }

HRESULT CRegScriptRunner::ReadToken(char16_t* buffer) {
    // Most tokens of a script are a few plain units after a few blanks, before a blank or the text's
    // end: they are read here, one unit at a time as the units are tested, with no call that would
    // need registers saved around it. Any other token is read from where its blanks begin by
    // ReadWholeToken.
    const char16_t* start = cursor;
    for (std::size_t units = 0; IsBlank(*start); ++units) {
        if (units == kScalarUnits || start[1] >= 0x80) return ReadWholeToken(buffer);
        cursor = ++start;
    }
    std::size_t units = 0;
    if (*start == u'\'') {
        // A short quoted token of plain units: every unit and the closing apostrophe are single steps
        // when none is from 0x80 on and the unit behind the apostrophe is ASCII but not another one.
        const char16_t* const text = start + 1;
        while (units < kShortQuotedUnits && !EndsQuotedRun::Stops(text[units])) {
            buffer[units] = text[units];
            ++units;
        }
        if (text[units] != u'\'' || text[units + 1] == u'\'' || text[units + 1] >= 0x80) return ReadWholeToken(buffer);
        tokenStart = start;
        buffer[units] = u'\0';
        cursor = text + units + 1;
        return S_OK;
    }
    while (units < kScalarUnits && !EndsBareRun::Stops(start[units])) {
        buffer[units] = start[units];
        ++units;
    }
    if (units == 0 || (start[units] != u'\0' && !IsBlank(start[units]))) return ReadWholeToken(buffer);
    tokenStart = start;
    buffer[units] = u'\0';
    cursor = start + units;
    return S_OK;
}

HRESULT CRegScriptRunner::ReadWholeToken(char16_t* buffer) {
    cursor = BlanksEnd(cursor);
    int written = 0;
    // Takes the whole character at the cursor (one CharNextW step) and steps past it before the room
    // check, so a token too long leaves the cursor just behind the character that did not fit.
    auto copyCharacter = [&]() -> bool {
        const char16_t* start = cursor;
        cursor = plain_runs::Step(cursor);
        const int units = static_cast<int>(cursor - start);
        if (written + units + 1 >= kTokenUnits) {
            return false;
        }
        for (int i = 0; i < units; ++i) {
            buffer[written++] = start[i];
        }
        return true;
    };
    // Copies the run of single-step units at the cursor that `endsRun` lets through. It leaves room for
    // the terminator and one unit more, so that the character that does not fit is met by copyCharacter
    // and fails there, with the cursor where stepping would have left it.
    // Units behind the run, within that room, may be overwritten: they are not part of the token.
    auto copyPlainRun = [&]<typename Kind>(Kind) {
        const auto room = static_cast<std::size_t>(kTokenUnits - 2 - written);
        const std::size_t run = plain_runs::CopyRun<Kind>(cursor, room, buffer + written);
        written += static_cast<int>(run);
        cursor += run;
    };
    // The start of a bare token, one unit at a time into the buffer as the units are tested: most bare
    // tokens end within these units, and the ones that do not go on with copyPlainRun. A token this
    // short always has room.
    auto copyShortBareRun = [&]() {
        std::size_t units = 0;
        while (units < kScalarUnits && !EndsBareRun::Stops(cursor[units])) {
            buffer[units] = cursor[units];
            ++units;
        }
        // A run that ends within these units, or just behind them, would start the block scans on a stop.
        if (units < kScalarUnits || EndsBareRun::Stops(cursor[units])) units = plain_runs::WithoutUnitBeforeNonAscii(cursor, units);
        written = static_cast<int>(units);
        cursor += units;
    };

    tokenStart = cursor;
    if (*cursor == u'\0') {
        return MissedToken(ScriptMiss::EndOfText);
    }
    if (*cursor == u'\'') {
        cursor = plain_runs::Step(cursor);
        for (;;) {
            copyPlainRun(EndsQuotedRun{});
            // A doubled apostrophe between ASCII units is two single steps, and one unit of the token.
            // Long quoted texts go on by blocks from there.
            if (cursor[0] == u'\'' && cursor[1] == u'\'' && cursor[2] < 0x80 && written + 2 < kTokenUnits) {
                buffer[written++] = u'\'';
                cursor += 2;
                const plain_runs::BlockProgress blocks = plain_runs::CopyQuotedBlocks(
                    cursor, static_cast<std::size_t>(kTokenUnits - 2 - written), buffer + written);
                cursor += blocks.read;
                written += static_cast<int>(blocks.written);
                continue;
            }
            if (*cursor == u'\0' || AtQuotedEnd()) break;
            if (*cursor == u'\'') {
                cursor = plain_runs::Step(cursor);  // the first of a doubled apostrophe
            }
            if (!copyCharacter()) {
                return MissedToken(ScriptMiss::TokenTooLong);
            }
        }
        if (*cursor == u'\0') {
            return MissedToken(ScriptMiss::UnclosedQuote);
        }
        buffer[written] = u'\0';
        cursor = plain_runs::Step(cursor);
        return S_OK;
    }
    copyShortBareRun();
    for (;;) {
        if (*cursor == u'\0' || IsBlank(*cursor)) break;
        copyPlainRun(EndsBareRun{});
        if (*cursor == u'\0' || IsBlank(*cursor)) break;
        if (!copyCharacter()) {
            return MissedToken(ScriptMiss::TokenTooLong);
        }
    }
    buffer[written] = u'\0';
    return S_OK;
}

HRESULT CRegScriptRunner::MissedToken(ScriptMiss miss) {
    stop = {ScriptExpectation::None, miss, cursor, LastToken(), {}};
    return DISP_E_EXCEPTION;
}

HRESULT CRegScriptRunner::Mismatch(ScriptExpectation expected, ScriptSpan subject) {
    stop = {expected, ScriptMiss::Mismatch, cursor, LastToken(), subject};
    return DISP_E_EXCEPTION;
}
