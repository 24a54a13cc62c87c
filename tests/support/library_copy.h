// Copies of the host library loaded with dlopen as the platform's registration tool loads a library,
// and its two exports.
#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/win_api.h"
#include "tests/support/temp_folder.h"

namespace test_support {

// Copies `source` to `target`, creating the folders on the way.
inline bool CopyFileTo(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return false;
    return std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error) &&
           !error;
}

// A library loaded with dlopen (RTLD_NOW | RTLD_LOCAL), unloaded on destruction.
class LoadedLibrary {
public:
    using Export = platform::HRESULT (*)();

    explicit LoadedLibrary(const std::filesystem::path& file) {
        // dlopen of an empty name would hand back the test program itself.
        if (file.empty()) {
            error = "no library file";
            return;
        }
        handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = ::dlerror();
            return;
        }
        registerServer = reinterpret_cast<Export>(::dlsym(handle, "DllRegisterServer"));
        unregisterServer = reinterpret_cast<Export>(::dlsym(handle, "DllUnregisterServer"));
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary() {
        if (handle != nullptr) ::dlclose(handle);
    }

    [[nodiscard]] bool Ready() const { return registerServer != nullptr && unregisterServer != nullptr; }
    [[nodiscard]] const std::string& Error() const { return error; }
    [[nodiscard]] platform::HRESULT Register() const { return registerServer(); }
    [[nodiscard]] platform::HRESULT Unregister() const { return unregisterServer(); }
    [[nodiscard]] platform::HRESULT Run(bool registerMode) const { return registerMode ? Register() : Unregister(); }

private:
    void* handle = nullptr;
    Export registerServer = nullptr;
    Export unregisterServer = nullptr;
    std::string error;
};

// A copy of `library` at `relativePath` in a temporary folder of its own, loaded; unloaded before the
// folder is removed. Ready() tells whether it was copied and both exports were found.
class LibraryCopy {
public:
    LibraryCopy(const std::filesystem::path& library, const std::string& folderPrefix,
                const std::filesystem::path& relativePath)
        : folder(folderPrefix) {
        if (folder.Path().empty()) return;
        file = folder.Path() / relativePath;
        if (CopyFileTo(library, file)) loaded.emplace(file);
    }

    [[nodiscard]] bool Ready() const { return loaded && loaded->Ready(); }
    [[nodiscard]] std::string Path() const { return file.string(); }
    [[nodiscard]] platform::HRESULT Run(bool registerMode) const { return loaded->Run(registerMode); }

private:
    TempFolder folder;
    std::filesystem::path file;
    std::optional<LoadedLibrary> loaded;
};

}  // namespace test_support
