// The token and expansion rules written out one character at a time with CharNextW, as plainly as they
// are stated: the reference that the block-scanning runner is compared with, by the engine tests and by
// the fuzz targets alike. It shares nothing with the runner but the platform's stepping and comparison.
#pragma once

#include <cstddef>
#include <string>

#include "engine/runner/script_runner.h"
#include "platform/win_api.h"

namespace script_model {

// The four blanks; no other unit separates tokens.
inline bool IsBlank(char16_t unit) { return unit == u' ' || unit == u'\t' || unit == u'\r' || unit == u'\n'; }

inline void SkipBlanks(const char16_t*& cursor) {
    while (IsBlank(*cursor)) cursor = platform::CharNextW(cursor);
}

// An apostrophe that another apostrophe does not follow.
inline bool AtQuotedEnd(const char16_t* cursor) { return *cursor == u'\'' && *platform::CharNextW(cursor) != u'\''; }

// Reads one token at `cursor`: S_OK with `token` set, or DISP_E_EXCEPTION with the cursor where the
// failure was met (at the end of the text, or just behind the character that did not fit).
inline platform::HRESULT ReadToken(const char16_t*& cursor, std::u16string& token) {
    token.clear();
    // One whole character; false when it does not fit with the terminator, the cursor left behind it.
    auto take = [&]() {
        const char16_t* start = cursor;
        cursor = platform::CharNextW(cursor);
        if (token.size() + static_cast<std::size_t>(cursor - start) + 1 >= static_cast<std::size_t>(kTokenUnits)) {
            return false;
        }
        token.append(start, cursor);
        return true;
    };
    SkipBlanks(cursor);
    if (*cursor == u'\0') return platform::DISP_E_EXCEPTION;
    if (*cursor == u'\'') {
        cursor = platform::CharNextW(cursor);
        while (*cursor != u'\0' && !AtQuotedEnd(cursor)) {
            if (*cursor == u'\'') cursor = platform::CharNextW(cursor);  // the first of a doubled pair
            if (!take()) return platform::DISP_E_EXCEPTION;
        }
        if (*cursor == u'\0') return platform::DISP_E_EXCEPTION;
        cursor = platform::CharNextW(cursor);
        return platform::S_OK;
    }
    while (*cursor != u'\0' && !IsBlank(*cursor)) {
        if (!take()) return platform::DISP_E_EXCEPTION;
    }
    return platform::S_OK;
}

struct Expansion {
    platform::HRESULT result;
    std::u16string text;       // on success only
    std::ptrdiff_t stoppedAt;  // the cursor's offset afterwards: the text's end, or the failed name's start
};

// Expands `text`; `lookup(name)` gives the substitution of a NUL-terminated name, or null for none.
template <typename Lookup>
Expansion Expand(const char16_t* text, Lookup&& lookup) {
    std::u16string expanded;
    const char16_t* cursor = text;
    auto failed = [&](platform::HRESULT result) { return Expansion{result, u"", cursor - text}; };
    while (*cursor != u'\0') {
        bool placeholder = false;
        if (*cursor == u'%') {
            cursor = platform::CharNextW(cursor);
            placeholder = *cursor != u'%';
        }
        if (placeholder) {
            const char16_t* closing = cursor;
            while (*closing != u'%') {
                if (*closing == u'\0') return failed(platform::DISP_E_EXCEPTION);
                closing = platform::CharNextW(closing);
            }
            if (closing - cursor > kMaxPlaceholderNameUnits) return failed(platform::E_FAIL);
            const std::u16string name(cursor, closing);
            const char16_t* value = lookup(name.c_str());
            if (value == nullptr) return failed(platform::DISP_E_EXCEPTION);
            expanded += value;
            cursor = closing;
        } else {
            const char16_t* next = platform::CharNextW(cursor);
            expanded.append(cursor, next);
        }
        cursor = platform::CharNextW(cursor);
    }
    return Expansion{platform::S_OK, expanded, cursor - text};
}

}  // namespace script_model
