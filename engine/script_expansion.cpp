// The expansion pass: copies a script text, replacing each %NAME% by its substitution and %% by %.
#include <string>

#include "engine/registrar.h"
#include "engine/script_buffer.h"
#include "engine/script_runner.h"

namespace {

// Placeholder names are at most this many units long.
constexpr std::ptrdiff_t kMaxNameUnits = 31;

// The next "%" at or after `from`, stepping by characters, or null when the text ends first.
const char16_t* FindPercent(const char16_t* from) {
    while (*from != u'%') {
        if (*from == u'\0') return nullptr;
        from = platform::CharNextW(from);
    }
    return from;
}

// Appends the character at `position`, all of its units.
void AppendCharacter(CScriptBuffer& buffer, const char16_t* position) {
    const char16_t* next = platform::CharNextW(position);
    buffer.Append(position, static_cast<std::size_t>(next - position));
}

// Appends the value of the name held by [begin, end): E_FAIL for a name too long to be one,
// DISP_E_EXCEPTION for a name without a substitution.
platform::HRESULT AppendSubstitution(CScriptBuffer& buffer, const CRegObject* registrar, const char16_t* begin,
                                     const char16_t* end) {
    const std::ptrdiff_t units = end - begin;
    if (units > kMaxNameUnits) return platform::E_FAIL;
    char16_t name[kMaxNameUnits + 1];
    std::char_traits<char16_t>::copy(name, begin, static_cast<std::size_t>(units));
    name[units] = u'\0';
    const platform::LPCWSTR value = registrar == nullptr ? nullptr : registrar->Substitutions().Find(name);
    if (value == nullptr) return platform::DISP_E_EXCEPTION;
    buffer.Append(value, std::char_traits<char16_t>::length(value));
    return platform::S_OK;
}

}  // namespace

platform::HRESULT CRegScriptRunner::ExpandScript(const char16_t* text, char16_t** out) {
    if (text == nullptr || out == nullptr) return platform::E_POINTER;
    *out = nullptr;
    try {
        CScriptBuffer buffer(std::char_traits<char16_t>::length(text));
        cursor = text;
        while (*cursor != u'\0') {
            bool placeholder = false;
            if (*cursor == u'%') {
                cursor = platform::CharNextW(cursor);
                placeholder = *cursor != u'%';
            }
            if (placeholder) {
                const char16_t* closing = FindPercent(cursor);
                if (closing == nullptr) return platform::DISP_E_EXCEPTION;
                const platform::HRESULT found = AppendSubstitution(buffer, registrar, cursor, closing);
                if (platform::Failed(found)) return found;
                cursor = closing;
            } else {
                AppendCharacter(buffer, cursor);
            }
            cursor = platform::CharNextW(cursor);
        }
        *out = buffer.Release();
        return platform::S_OK;
    } catch (const CHResultException& failure) {
        return failure.Result();
    }
}
