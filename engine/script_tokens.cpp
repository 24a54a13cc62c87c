// Script tokens: blanks, quoted and bare tokens read into fixed buffers from the runner's cursor.
#include "engine/script_runner.h"

using namespace platform;

namespace {

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

// True when one CharNextW step from `position` is exactly one unit on every platform: the unit is
// ASCII and so is the next one (a non-ASCII unit after it could be a combining mark that the
// platform's stepping joins to the character before it).
bool IsSingleStep(const char16_t* position) { return position[0] < 0x80 && position[1] < 0x80; }

// Units of a bare token that need no special handling: printable ASCII other than the blank.
bool IsPlainBareUnit(char16_t unit) { return static_cast<unsigned>(unit - 0x21) < 0x5Fu; }

// Units of a quoted token that need no special handling: printable ASCII other than the apostrophe.
bool IsPlainQuotedUnit(char16_t unit) { return static_cast<unsigned>(unit - 0x20) < 0x60u && unit != u'\''; }

}  // namespace

void CRegScriptRunner::SkipBlanks() {
    while (IsBlank(*cursor) && IsSingleStep(cursor)) ++cursor;
    while (IsBlank(*cursor)) {
        cursor = CharNextW(cursor);
    }
}

bool CRegScriptRunner::AtQuotedEnd() const { return *cursor == u'\'' && *CharNextW(cursor) != u'\''; }

HRESULT CRegScriptRunner::ReadToken(char16_t* buffer) {
    int written = 0;
    // Takes the whole character at the cursor (one CharNextW step) and steps past it before the room
    // check, so a token too long leaves the cursor just behind the character that did not fit.
    auto copyCharacter = [&]() -> bool {
        const char16_t* start = cursor;
        cursor = CharNextW(cursor);
        const int units = static_cast<int>(cursor - start);
        if (written + units + 1 >= kTokenUnits) {
            return false;
        }
        for (int i = 0; i < units; ++i) {
            buffer[written++] = start[i];
        }
        return true;
    };
    // Copies the run of plain single-step units at the cursor, leaving room for the terminator and
    // one more unit, so that the character that does not fit is met by copyCharacter and fails there.
    auto copyPlainRun = [&](auto isPlain) {
        const char16_t* position = cursor;
        char16_t* out = buffer + written;
        char16_t* const last = buffer + (kTokenUnits - 2);
        while (out < last && isPlain(*position) && position[1] < 0x80) *out++ = *position++;
        written = static_cast<int>(out - buffer);
        cursor = position;
    };

    SkipBlanks();
    if (*cursor == u'\0') {
        return DISP_E_EXCEPTION;
    }
    if (*cursor == u'\'') {
        cursor = CharNextW(cursor);
        for (;;) {
            copyPlainRun(IsPlainQuotedUnit);
            if (*cursor == u'\0' || AtQuotedEnd()) break;
            if (*cursor == u'\'') {
                cursor = CharNextW(cursor);  // the first of a doubled apostrophe
            }
            if (!copyCharacter()) {
                return DISP_E_EXCEPTION;
            }
        }
        if (*cursor == u'\0') {
            return DISP_E_EXCEPTION;
        }
        buffer[written] = u'\0';
        cursor = CharNextW(cursor);
        return S_OK;
    }
    for (;;) {
        copyPlainRun(IsPlainBareUnit);
        if (*cursor == u'\0' || IsBlank(*cursor)) break;
        if (!copyCharacter()) {
            return DISP_E_EXCEPTION;
        }
    }
    buffer[written] = u'\0';
    return S_OK;
}
