// A copy of the host library in a folder of its own, loaded with dlopen as the registration tool
// loads the library, and its two exports.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "platform/win_api.h"

namespace reliability {

// Unloads the copy and removes its folder on destruction; Ready() tells whether both exports were found.
class LibraryCopy {
public:
    LibraryCopy() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlen-reliability-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        folder = pattern;
        file = folder / "it's here" / "VorlenEventLogMessages.so";
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error || !std::filesystem::copy_file(VORLEN_HOST_LIBRARY, file, error) || error) return;
        handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) return;
        registerServer = reinterpret_cast<Export>(::dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<Export>(::dlsym(handle, "DllUnregisterServer"));
    }
    LibraryCopy(const LibraryCopy&) = delete;
    LibraryCopy& operator=(const LibraryCopy&) = delete;
    ~LibraryCopy() {
        if (handle != nullptr) ::dlclose(handle);
        std::error_code ignored;
        if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
    }

    [[nodiscard]] bool Ready() const { return registerServer != nullptr && unregisterServer != nullptr; }
    [[nodiscard]] std::string Path() const { return file.string(); }
    [[nodiscard]] platform::HRESULT Run(bool registerMode) const {
        return registerMode ? registerServer() : unregisterServer();
    }

private:
    using Export = platform::HRESULT (*)();
    std::filesystem::path folder;
    std::filesystem::path file;
    void* handle = nullptr;
    Export registerServer = nullptr;
    Export unregisterServer = nullptr;
};

}  // namespace reliability
