// CScriptBuffer: the growable, always NUL-terminated UTF-16 text that the expansion pass writes into.
//
// Storage comes from the task allocator. Running out of memory, or of a signed 32-bit count of units,
// throws CHResultException(E_OUTOFMEMORY) and leaves the buffer as it was; the caller catches it at once.
#pragma once

#include <algorithm>
#include <cstddef>

#include "engine/runner/hresult_exception.h"
#include "platform/win_api.h"

class CScriptBuffer {
public:
    // Room for the expansion of a text of `sourceUnits` units: twice that, or 1000 units for a text of
    // fewer than 50. Throws when twice `sourceUnits` leaves the signed 32-bit range or allocation fails.
    explicit CScriptBuffer(std::size_t sourceUnits);
    CScriptBuffer(const CScriptBuffer&) = delete;
    CScriptBuffer& operator=(const CScriptBuffer&) = delete;
    // Frees the text unless it was handed over.
    ~CScriptBuffer();

    // Appends `count` units and a NUL behind them, doubling the room as often as needed. Throws, with
    // the buffer unchanged, when the room cannot be counted in signed 32 bits or not be allocated.
    void Append(const char16_t* units, std::size_t count) {
        // The common case, inline: the units and the terminator fit in the room there is.
        const int room = capacity - length - 1;
        if (room > 0 && count < static_cast<std::size_t>(room)) {
            std::copy_n(units, count, data + length);
            length += static_cast<int>(count);
            data[length] = u'\0';
            return;
        }
        AppendGrowing(units, count);
    }

    // Units that fit behind the text with its terminator, and where they go: a caller may write up to
    // Room() units at Tail() and then make `count` of them part of the text with Extend(count).
    [[nodiscard]] std::size_t Room() const { return static_cast<std::size_t>(capacity - length - 1); }
    [[nodiscard]] char16_t* Tail() { return data + length; }
    void Extend(std::size_t count) {
        length += static_cast<int>(count);
        data[length] = u'\0';
    }

    // Hands over the text, to be freed with CoTaskMemFree; the buffer holds nothing afterwards.
    [[nodiscard]] char16_t* Release();

    [[nodiscard]] int Length() const { return length; }
    [[nodiscard]] int Capacity() const { return capacity; }
    [[nodiscard]] const char16_t* Data() const { return data; }

private:
    // Append when the room may have to grow.
    void AppendGrowing(const char16_t* units, std::size_t count);

    int length = 0;
    int capacity = 0;
    char16_t* data = nullptr;
};
