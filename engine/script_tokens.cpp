// Script tokens: blanks, quoted and bare tokens read into fixed buffers from the runner's cursor.
#include "engine/script_runner.h"

using namespace platform;

namespace {

bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

}  // namespace

void CRegScriptRunner::SkipBlanks() {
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

    SkipBlanks();
    if (*cursor == u'\0') {
        return DISP_E_EXCEPTION;
    }
    if (*cursor == u'\'') {
        cursor = CharNextW(cursor);
        while (*cursor != u'\0' && !AtQuotedEnd()) {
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
    while (*cursor != u'\0' && !IsBlank(*cursor)) {
        if (!copyCharacter()) {
            return DISP_E_EXCEPTION;
        }
    }
    buffer[written] = u'\0';
    return S_OK;
}
