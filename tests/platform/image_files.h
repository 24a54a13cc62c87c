// Test helpers: the resource test images, scratch files, and a module handle that frees itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/support/temp_folder.h"

namespace platform_test {

// Supplies the platform tests with their inputs: a PE and an ELF image as test parameters, files
// with chosen bytes in a folder of their own, and an owner that closes a loaded module at the end
// of its scope.
struct Image {
    const char* kind;
    const char* path;
};
inline const Image kResourceImages[] = {{"PE", VORLEN_FIXTURE_DLL}, {"ELF", VORLEN_FIXTURE_SO}};

inline std::string ImageName(const testing::TestParamInfo<Image>& info) { return info.param.kind; }

inline std::u16string Wide(const std::filesystem::path& path) { return host::Utf16FromUtf8(path.string()); }

// A file that cannot be opened yields an empty vector rather than an error, so a caller has to
// check for that.
inline std::vector<char> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own for one test, removed afterwards.
class ScratchFolder : public test_support::TempFolder {
public:
    ScratchFolder() : test_support::TempFolder("vorlen-platform") {}

    // Replaces a file of the same name. The temporary stream closes before the path is returned,
    // so the bytes can be read back at once.
    std::filesystem::path Write(const std::string& name, const std::vector<char>& bytes) const {
        const auto file = Path() / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
};

// Owns a data-file module.
class DataFile {
public:
    // A failed load is not reported here. It leaves a null handle, which the test checks through
    // get(), with the reason in the last error.
    explicit DataFile(const std::u16string& path,
                      platform::DWORD flags = platform::LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                                              platform::LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE)
        : module_(platform::LoadLibraryExW(path.c_str(), nullptr, flags)) {}
    ~DataFile() {
        if (module_ != nullptr) {
            EXPECT_EQ(platform::FreeLibrary(module_), platform::TRUE);
        }
    }
    // A copy would free the same handle a second time, and the destructor's check would then fail.
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    platform::HMODULE get() const { return module_; }

private:
    platform::HMODULE module_;
};

}  // namespace platform_test
