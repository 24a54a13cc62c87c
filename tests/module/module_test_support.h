// Shared helpers of the module tests: temporary folders, copies of the host library loaded like the
// platform's registration tool loads it, and registry fixtures.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace module_test {

inline constexpr char kRegistryHeader[] = "Windows Registry Editor Version 5.00\n\n";
inline constexpr char kSourceKey[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\Vorlen Network Service";

// Empties the registry and imports `document` (registry-editor text without its header line).
inline void LoadRegistry(const std::string& document) {
    host::ResetRegistry();
    std::string error;
    ASSERT_TRUE(host::ImportRegistryText(kRegistryHeader + document, &error)) << error << "\n" << document;
}

// The canonical export of a registry holding just `document`; leaves that registry behind.
inline std::string Canonical(const std::string& document) {
    LoadRegistry(document);
    return host::ExportRegistryText();
}

// A registry-editor string of `text`: backslashes and quotes escaped.
inline std::string RegistryString(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The event source key and its four values as registering from `libraryPath` leaves them.
inline std::string RegisteredSource(const std::string& libraryPath) {
    return std::string("[") + kSourceKey + "]\n" +
           "\"CategoryCount\"=dword:00000004\n"
           "\"CategoryMessageFile\"=" + RegistryString(libraryPath) + "\n" +
           "\"EventMessageFile\"=" + RegistryString(libraryPath) + "\n" +
           "\"TypesSupported\"=dword:00000007\n";
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorlen-module-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }

    [[nodiscard]] const std::filesystem::path& Path() const { return path; }

private:
    std::filesystem::path path;
};

// Copies `source` to `target`, creating the folders on the way.
inline bool CopyFileTo(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) return false;
    return std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error) &&
           !error;
}

// A copy of a library loaded with dlopen (RTLD_NOW | RTLD_LOCAL), unloaded on destruction.
class LoadedLibrary {
public:
    using Export = platform::HRESULT (*)();

    explicit LoadedLibrary(const std::filesystem::path& file) {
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

private:
    void* handle = nullptr;
    Export registerServer = nullptr;
    Export unregisterServer = nullptr;
    std::string error;
};

// Nothing the engine opened is left behind: no key handle, no data-file module.
inline void ExpectNothingOpen() {
    EXPECT_EQ(host::OpenHandleCount(), 0u);
    EXPECT_EQ(host::OpenModuleCount(), 0u);
}

}  // namespace module_test
