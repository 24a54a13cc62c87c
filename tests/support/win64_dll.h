// The built Windows DLL that host tests read back: the file VORLEN_WIN64_DLL names, else the one the
// win64 preset builds in this source tree when it is there. VORLEN_WIN64_DLL set empty means none.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

namespace test_support {

// Why a test that needs the DLL skips when there is none.
inline constexpr const char* kNoWin64Dll =
    "no win64 DLL: build the win64 preset first, or name the DLL in VORLEN_WIN64_DLL";

inline std::optional<std::filesystem::path> Win64Dll() {
    if (const char* named = std::getenv("VORLEN_WIN64_DLL")) {
        if (*named == '\0') return std::nullopt;
        return std::filesystem::path(named);
    }
    const std::filesystem::path built(VORLEN_WIN64_PRESET_DLL);
    std::error_code error;
    if (std::filesystem::is_regular_file(built, error)) return built;
    return std::nullopt;
}

}  // namespace test_support
