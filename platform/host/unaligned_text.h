// Private to the host layer: UTF-16 text at any address. Windows reads and writes a wide string wherever
// it lies, and an image may hand one in that is not 2-byte aligned; its units are moved byte-wise here,
// which compiles to plain loads and stores.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace host::detail {

inline char16_t UnitAt(const char16_t* text, std::size_t index) {
    char16_t unit;
    std::memcpy(&unit, reinterpret_cast<const unsigned char*>(text) + index * sizeof unit, sizeof unit);
    return unit;
}

inline void PutUnit(char16_t* text, std::size_t index, char16_t unit) {
    std::memcpy(reinterpret_cast<unsigned char*>(text) + index * sizeof unit, &unit, sizeof unit);
}

// The units before the terminating NUL.
inline std::size_t UnitCount(const char16_t* text) {
    std::size_t count = 0;
    while (UnitAt(text, count) != u'\0') ++count;
    return count;
}

inline std::u16string CopyUnits(const char16_t* text, std::size_t count) {
    std::u16string copy(count, u'\0');
    std::memcpy(copy.data(), text, count * sizeof(char16_t));
    return copy;
}

}  // namespace host::detail
