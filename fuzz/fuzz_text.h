// Shared by the fuzz targets: fuzzer bytes as UTF-16 script text, and the stop on a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Bytes below 0x80 are units of the same value, so the dictionary's ASCII words reach the engine as they
// stand; a byte from 0x80 up takes the two bytes after it as one unit, little-endian, so that any unit
// (lone and paired surrogates included) can appear. NUL units are dropped: the text ends at its own NUL.
inline std::u16string TextFromBytes(const std::uint8_t* data, std::size_t size) {
    std::u16string text;
    text.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        char16_t unit = data[i];
        if (data[i] >= 0x80) {
            if (i + 2 >= size) break;  // a unit needs both of its bytes
            unit = static_cast<char16_t>(data[i + 1] | (data[i + 2] << 8));
            i += 2;
        }
        if (unit != u'\0') text.push_back(unit);
    }
    return text;
}

// Stops the run so that the fuzzer keeps the input that broke `what`.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

inline void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

}  // namespace fuzz
