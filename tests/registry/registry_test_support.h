// Helpers shared by the host registry tests: UTF-16 literals as registry text, and open keys.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/host/host_control.h"
#include "platform/win_api.h"
#include "tests/support/registry_fixture.h"

namespace registry_test {

using namespace platform;

// Owns one key handle for a test and closes it at the end of the scope.
class ScopedKey {
public:
    ScopedKey() = default;
    explicit ScopedKey(HKEY key) : key_(key) {}
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    ~ScopedKey() {
        if (key_ != nullptr) (void)RegCloseKey(key_);
    }
    HKEY get() const { return key_; }
    HKEY* put() { return &key_; }
    HKEY release() {
        HKEY key = key_;
        key_ = nullptr;
        return key;
    }

private:
    HKEY key_ = nullptr;
};

inline LSTATUS Create(HKEY parent, const char16_t* path, ScopedKey& key, REGSAM access = KEY_READ | KEY_WRITE) {
    return RegCreateKeyExW(parent, path, 0, nullptr, 0, access, nullptr, key.put(), nullptr);
}
inline LSTATUS Open(HKEY parent, const char16_t* path, ScopedKey& key, REGSAM access = KEY_READ) {
    return RegOpenKeyExW(parent, path, 0, access, key.put());
}
inline LSTATUS SetString(HKEY key, const char16_t* name, std::u16string_view text) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                          static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}
inline LSTATUS SetDword(HKEY key, const char16_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// Every test starts from an empty registry and ends with no handle left open.
class RegistryTest : public test_support::FreshRegistryTest<> {
protected:
    static void Import(std::string_view text) {
        std::string error;
        ASSERT_TRUE(host::ImportRegistryText(text, &error)) << error;
    }
    static std::string Export(std::string_view path = {}) { return host::ExportRegistryText(path); }
};

inline constexpr std::string_view kHeader = test_support::kRegistryHeader;

}  // namespace registry_test
