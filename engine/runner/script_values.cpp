// Value clauses: a type letter and a value text written as string, multi-string, number or binary data.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include "engine/runner/key_handle.h"
#include "engine/runner/script_runner.h"
#include "engine/runner/script_tables.h"

using namespace platform;

namespace {

// Storage of a value's data: a fixed array when it fits, else the heap for the one write.
template <typename Unit, std::size_t FixedBytes>
class ValueStorage {
public:
    // Room for `count` units, or null when the heap refuses.
    Unit* Obtain(std::size_t count) {
        if (count * sizeof(Unit) <= FixedBytes) {
            return fixed;
        }
        // Plain storage rather than an array new, whose length check would link the runtime's
        // exception types into the DLL; the units are trivial and written before they are read.
        heap.reset(static_cast<Unit*>(::operator new(count * sizeof(Unit), std::nothrow)));
        return heap.get();
    }

private:
    struct Release {
        void operator()(Unit* block) const { ::operator delete(block); }
    };
    Unit fixed[FixedBytes / sizeof(Unit)];
    std::unique_ptr<Unit, Release> heap;
};

constexpr std::size_t kFixedValueBytes = 256;

HRESULT SetValue(HKEY key, LPCWSTR valueName, DWORD type, const void* data, std::size_t bytes) {
    return HResultFromWin32(static_cast<DWORD>(
        RegSetValueExW(key, valueName, 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(bytes))));
}

HRESULT WriteString(HKEY key, LPCWSTR valueName, const char16_t* text) {
    const std::size_t length = std::char_traits<char16_t>::length(text);
    return SetValue(key, valueName, REG_SZ, text, (length + 1) * sizeof(char16_t));
}

// The value writers set `unmet` when the value text itself is at fault.
HRESULT WriteNumber(HKEY key, LPCWSTR valueName, const char16_t* text, ScriptExpectation& unmet) {
    ULONG number = 0;
    const HRESULT hr = VarUI4FromStr(text, 0, 0, &number);
    if (Failed(hr)) {
        unmet = ScriptExpectation::Number;
        return hr;
    }
    return SetValue(key, valueName, REG_DWORD, &number, sizeof(number));
}

// Anything that is not a hexadecimal digit counts as 0, without an error.
BYTE HexDigitValue(char16_t unit) {
    if (unit >= u'0' && unit <= u'9') {
        return static_cast<BYTE>(unit - u'0');
    }
    if (unit >= u'A' && unit <= u'F') {
        return static_cast<BYTE>(unit - u'A' + 10);
    }
    if (unit >= u'a' && unit <= u'f') {
        return static_cast<BYTE>(unit - u'a' + 10);
    }
    return 0;
}

HRESULT WriteBinary(HKEY key, LPCWSTR valueName, const char16_t* text, ScriptExpectation& unmet) {
    const std::size_t digits = std::char_traits<char16_t>::length(text);
    if (digits % 2 != 0) {
        unmet = ScriptExpectation::EvenDigitCount;
        return E_FAIL;
    }
    ValueStorage<BYTE, kFixedValueBytes> storage;
    BYTE* bytes = storage.Obtain(digits / 2);
    if (bytes == nullptr) {
        return E_FAIL;
    }
    std::fill_n(bytes, digits / 2, BYTE{0});
    for (std::size_t i = 0; i < digits; ++i) {
        const BYTE value = HexDigitValue(text[i]);
        bytes[i / 2] |= static_cast<BYTE>(i % 2 == 0 ? value << 4 : value);
    }
    return SetValue(key, valueName, REG_BINARY, bytes, digits / 2);
}

// `\0` separates the strings; the list ends at the first empty string, so `a\0\0b` holds only "a".
HRESULT WriteMultiString(HKEY key, LPCWSTR valueName, const char16_t* text) {
    const std::size_t length = std::char_traits<char16_t>::length(text);
    ValueStorage<char16_t, kFixedValueBytes> storage;
    char16_t* list = storage.Obtain(length + 2);
    if (list == nullptr) {
        return HResultFromWin32(ERROR_OUTOFMEMORY);
    }
    std::size_t written = 0;
    for (const char16_t* walk = text; *walk != u'\0';) {
        if (*walk == u'\\' && *CharNextW(walk) == u'0') {
            list[written++] = u'\0';
            walk = CharNextW(CharNextW(walk));
        } else {
            list[written++] = *walk++;
        }
    }
    list[written++] = u'\0';
    list[written++] = u'\0';

    std::size_t bytes = 0;
    for (const char16_t* item = list;;) {
        const std::size_t itemLength = std::char_traits<char16_t>::length(item);
        bytes += (itemLength + 1) * sizeof(char16_t);
        if (itemLength == 0) {
            break;
        }
        item += itemLength + 1;
    }
    return SetValue(key, valueName, REG_MULTI_SZ, list, bytes);
}

}  // namespace

// Kept out of line: its 8 KiB scratch buffer must not join the recursive walk's frames.
[[gnu::noinline]] HRESULT CRegScriptRunner::WriteValue(CRegKeyHandle& target, const char16_t* valueName,
                                                       char16_t* token) {
    char16_t scratch[kTokenUnits];
    HRESULT hr = ReadToken(scratch, ScriptExpectation::TypeLetter);
    if (Failed(hr)) {
        return hr;
    }
    const ValueType* type = FindValueType(scratch);
    if (type == nullptr) {
        return Mismatch(ScriptExpectation::TypeLetter);
    }
    SkipBlanks();
    hr = ReadToken(scratch, ScriptExpectation::ValueText);
    if (Failed(hr)) {
        return hr;
    }
    ScriptExpectation unmet = ScriptExpectation::None;
    switch (type->kind) {
        case ValueKind::String:
            hr = WriteString(target.Handle(), valueName, scratch);
            break;
        case ValueKind::MultiString:
            hr = WriteMultiString(target.Handle(), valueName, scratch);
            break;
        case ValueKind::Number:
            hr = WriteNumber(target.Handle(), valueName, scratch, unmet);
            break;
        case ValueKind::Binary:
            hr = WriteBinary(target.Handle(), valueName, scratch, unmet);
            break;
    }
    if (Failed(hr)) {
        if (unmet != ScriptExpectation::None) {
            static_cast<void>(Mismatch(unmet));
        }
        return hr;
    }
    return ReadToken(token, ScriptExpectation::TokenAfterValue);
}

[[gnu::noinline]] HRESULT CRegScriptRunner::SkipValueClause(char16_t* token) {
    if (token[0] != u'=') {
        return S_OK;
    }
    HRESULT hr = ReadToken(token, ScriptExpectation::TypeLetter);  // not checked: nothing is written
    if (Failed(hr)) {
        return hr;
    }
    SkipBlanks();
    char16_t scratch[kTokenUnits];
    hr = ReadToken(scratch, ScriptExpectation::ValueText);
    if (Failed(hr)) {
        return hr;
    }
    return ReadToken(token, ScriptExpectation::TokenAfterValue);
}
