// Test helpers: the resource test images, scratch files, and a module handle that frees itself.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace platform_test {

struct Image {
    const char* kind;
    const char* path;
};
inline const Image kResourceImages[] = {{"PE", VORLEN_FIXTURE_DLL}, {"ELF", VORLEN_FIXTURE_SO}};

inline std::string ImageName(const testing::TestParamInfo<Image>& info) { return info.param.kind; }

inline std::u16string Wide(const std::filesystem::path& path) { return host::Utf16FromUtf8(path.string()); }

inline std::vector<char> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A folder of its own for one test, removed afterwards.
class ScratchFolder {
public:
    ScratchFolder() : path_(std::filesystem::temp_directory_path() / ("vorlen-platform-" + UniqueSuffix())) {
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path_); }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::filesystem::path Write(const std::string& name, const std::vector<char>& bytes) const {
        const auto file = path_ / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    const std::filesystem::path& path() const { return path_; }

private:
    static std::string UniqueSuffix() {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string suffix = std::to_string(::getpid()) + "-" + test->test_suite_name() + "-" + test->name();
        for (char& c : suffix) {
            if (c == '/') c = '_';
        }
        return suffix;
    }
    std::filesystem::path path_;
};

// Owns a data-file module.
class DataFile {
public:
    explicit DataFile(const std::u16string& path,
                      platform::DWORD flags = platform::LOAD_LIBRARY_AS_IMAGE_RESOURCE |
                                              platform::LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE)
        : module_(platform::LoadLibraryExW(path.c_str(), nullptr, flags)) {}
    ~DataFile() {
        if (module_ != nullptr) {
            EXPECT_EQ(platform::FreeLibrary(module_), platform::TRUE);
        }
    }
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;
    platform::HMODULE get() const { return module_; }

private:
    platform::HMODULE module_;
};

}  // namespace platform_test
