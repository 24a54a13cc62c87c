// The built Windows DLL that host tests read back: the file VORLEN_WIN64_DLL names, else the one the
// win64 preset builds in this source tree when it is there. VORLEN_WIN64_DLL set empty means none.
// The small test images of the same win64 build lie beside it, in tests/image_loader/images.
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

inline constexpr const char* kNoTestImage =
    "no test image: build the win64 preset first (tests/image_loader/images beside the win64 DLL)";

// The test image `name` (cleanups.dll, faults.dll) of the win64 build that made Win64Dll(), when built.
inline std::optional<std::filesystem::path> TestImage(const char* name) {
    const auto dll = Win64Dll();
    if (!dll) return std::nullopt;
    const auto image = dll->parent_path().parent_path() / "tests" / "image_loader" / "images" / name;
    std::error_code error;
    if (std::filesystem::is_regular_file(image, error)) return image;
    return std::nullopt;
}

}  // namespace test_support
