// Numbers shown in hexadecimal in messages: "0x" and upper-case digits, no padding ("0x8664"), or
// eight digits for a 32-bit code ("0x80070002").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace host {

[[nodiscard]] inline std::string HexText(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

[[nodiscard]] inline std::string HexCode(std::uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

}  // namespace host
