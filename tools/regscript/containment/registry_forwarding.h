// The module's registry calls across the channel: the child's registry functions send each call to
// the parent (ForwardingClient), and the parent serves it on the real registry (RegistryServer),
// checking every field it is sent.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "platform/host/host_control.h"

namespace regscript::containment {

// The child's side: each registry function becomes a request and a wait for its reply. Arguments are
// read from the caller's memory here, in the child, and what the call gives back written there.
class ForwardingClient final : public host::RegistryForwarder {
public:
    explicit ForwardingClient(int channel) : channel(channel) {}

    platform::LSTATUS OpenKey(platform::HKEY key, platform::LPCWSTR subKey, platform::DWORD options,
                              platform::REGSAM access, platform::HKEY* result) override;
    platform::LSTATUS CreateKey(platform::HKEY key, platform::LPCWSTR subKey, platform::DWORD reserved,
                                platform::LPWSTR keyClass, platform::DWORD options, platform::REGSAM access,
                                const platform::SECURITY_ATTRIBUTES* security, platform::HKEY* result,
                                platform::DWORD* disposition) override;
    platform::LSTATUS CloseKey(platform::HKEY key) override;
    platform::LSTATUS DeleteKey(platform::HKEY key, platform::LPCWSTR subKey) override;
    platform::LSTATUS DeleteKeyEx(platform::HKEY key, platform::LPCWSTR subKey, platform::REGSAM view,
                                  platform::DWORD reserved) override;
    platform::LSTATUS EnumKey(platform::HKEY key, platform::DWORD index, platform::LPWSTR name,
                              platform::DWORD* nameLength, platform::DWORD* reserved, platform::LPWSTR keyClass,
                              platform::DWORD* classLength, platform::FILETIME* lastWriteTime) override;
    platform::LSTATUS QueryInfoKey(platform::HKEY key, platform::LPWSTR keyClass, platform::DWORD* classLength,
                                   platform::DWORD* reserved, platform::DWORD* subKeys,
                                   platform::DWORD* maxSubKeyLength, platform::DWORD* maxClassLength,
                                   platform::DWORD* values, platform::DWORD* maxValueNameLength,
                                   platform::DWORD* maxValueLength, platform::DWORD* securityDescriptorLength,
                                   platform::FILETIME* lastWriteTime) override;
    platform::LSTATUS SetValue(platform::HKEY key, platform::LPCWSTR valueName, platform::DWORD reserved,
                               platform::DWORD type, const platform::BYTE* data, platform::DWORD size) override;
    platform::LSTATUS DeleteValue(platform::HKEY key, platform::LPCWSTR valueName) override;
    platform::LSTATUS QueryValue(platform::HKEY key, platform::LPCWSTR valueName, platform::DWORD* reserved,
                                 platform::DWORD* type, platform::BYTE* data, platform::DWORD* size) override;
    platform::LSTATUS EnumValue(platform::HKEY key, platform::DWORD index, platform::LPWSTR valueName,
                                platform::DWORD* valueNameLength, platform::DWORD* reserved, platform::DWORD* type,
                                platform::BYTE* data, platform::DWORD* dataLength) override;

private:
    int channel;
};

// The parent's side: serves one request on the host registry. Only handles it opened for the child,
// and the predefined roots, are taken; a request that does not decode is malformed.
class RegistryServer {
public:
    RegistryServer() = default;
    RegistryServer(const RegistryServer&) = delete;
    RegistryServer& operator=(const RegistryServer&) = delete;
    // Closes the handles the child left open.
    ~RegistryServer();

    // The reply's payload in `reply`; false for a request that is malformed.
    [[nodiscard]] bool Serve(std::string_view request, std::string& reply);

private:
    [[nodiscard]] bool Known(platform::HKEY key) const;
    void Opened(platform::LSTATUS status, bool wanted, platform::HKEY key);

    std::set<platform::HKEY> opened;
};

}  // namespace regscript::containment
