// Shared by the resource tests: the two libraries that carry the resources (the host build's and the
// built win64 DLL), opened as data files, and reading their resources back through the platform.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/support/win64_dll.h"

namespace resources_test {

using Bytes = std::vector<std::uint8_t>;

enum class Library { Host, Win64 };

inline std::string LibraryLabel(const testing::TestParamInfo<Library>& info) {
    return info.param == Library::Host ? "Host" : "Win64";
}

// The whole content of a file of the source tree or the build; empty when it cannot be read.
inline Bytes ReadFileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline std::uint16_t Word(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint16_t>(bytes.at(offset) | (bytes.at(offset + 1) << 8));
}

inline std::uint32_t Dword(const Bytes& bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(Word(bytes, offset)) | (static_cast<std::uint32_t>(Word(bytes, offset + 2)) << 16);
}

// The UTF-16 text at `offset` up to its NUL; `end` receives the offset just past the NUL.
inline std::u16string TextAt(const Bytes& bytes, std::size_t offset, std::size_t& end) {
    std::u16string text;
    for (char16_t unit = Word(bytes, offset); unit != u'\0'; unit = Word(bytes, offset)) {
        text += unit;
        offset += 2;
    }
    end = offset + 2;
    return text;
}

// Opens one of the libraries as a data file for the test; closes it afterwards and checks that no module
// stays open. The win64 DLL is the one tests/support/win64_dll.h finds: without one its cases are
// skipped; a file VORLEN_WIN64_DLL names must exist.
class LibraryTest : public testing::TestWithParam<Library> {
protected:
    void SetUp() override {
        if (GetParam() == Library::Host) {
            path = VORLEN_HOST_LIBRARY;
        } else {
            const auto dll = test_support::Win64Dll();
            if (!dll) {
                GTEST_SKIP() << test_support::kNoWin64Dll;
            }
            path = dll->string();
        }
        ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path << " does not exist";
        const std::u16string widePath = host::Utf16FromUtf8(path);
        module = platform::LoadLibraryExW(widePath.c_str(), nullptr, platform::LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr) << path << ": error " << platform::GetLastError();
    }

    void TearDown() override {
        if (module != nullptr) {
            EXPECT_EQ(platform::FreeLibrary(module), platform::TRUE);
        }
        EXPECT_EQ(host::OpenModuleCount(), 0u);
    }

    // The bytes of resource (`name`, `type`), found, loaded, locked and sized through the platform.
    std::optional<Bytes> ReadResource(platform::LPCWSTR name, platform::LPCWSTR type) const {
        const platform::HRSRC found = platform::FindResourceW(module, name, type);
        if (found == nullptr) return std::nullopt;
        const platform::HGLOBAL loaded = platform::LoadResource(module, found);
        const auto* data = static_cast<const std::uint8_t*>(platform::LockResource(loaded));
        const platform::DWORD size = platform::SizeofResource(module, found);
        if (data == nullptr || size == 0) return std::nullopt;
        return Bytes(data, data + size);
    }

    std::string path;
    platform::HMODULE module = nullptr;
};

#define VORLEN_INSTANTIATE_FOR_BOTH_LIBRARIES(Suite)                                                   \
    INSTANTIATE_TEST_SUITE_P(Libraries, Suite,                                                         \
                             testing::Values(resources_test::Library::Host, resources_test::Library::Win64), \
                             resources_test::LibraryLabel)

}  // namespace resources_test
