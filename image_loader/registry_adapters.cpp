// ADVAPI32.dll: the registry functions, straight onto the host registry.
#include <array>

#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"

namespace image_loader::detail {
namespace {

using namespace platform;

// Open keys are recorded with the image that holds them, so that unloading it closes what it kept.
IMAGE_API LSTATUS OpenKey(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
    if (result != nullptr) CheckImageWritable(result, sizeof *result);
    const LSTATUS status = Bridged<&RegOpenKeyExW>::Call(key, subKey, options, access, result);
    if (status == ERROR_SUCCESS && result != nullptr) Hold(Held::Key, *result);
    return status;
}

IMAGE_API LSTATUS CreateKey(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                            const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition) {
    if (result != nullptr) CheckImageWritable(result, sizeof *result);
    if (disposition != nullptr) CheckImageWritable(disposition, sizeof *disposition);
    const LSTATUS status = Bridged<&RegCreateKeyExW>::Call(key, subKey, reserved, keyClass, options, access, security,
                                                           result, disposition);
    if (status == ERROR_SUCCESS && result != nullptr) Hold(Held::Key, *result);
    return status;
}

// A failed close still releases the handle.
IMAGE_API LSTATUS CloseKey(HKEY key) {
    Drop(Held::Key, key);
    return Bridged<&RegCloseKey>::Call(key);
}

}  // namespace

std::span<const Adapter> RegistryAdapters() {
    static const std::array kAdapters{
        Own("RegCloseKey", &CloseKey),
        Own("RegCreateKeyExW", &CreateKey),
        Bridge<&RegDeleteKeyExW>("RegDeleteKeyExW"),
        Bridge<&RegDeleteKeyW>("RegDeleteKeyW"),
        Bridge<&RegDeleteValueW>("RegDeleteValueW"),
        Bridge<&RegEnumKeyExW>("RegEnumKeyExW"),
        Bridge<&RegEnumValueW>("RegEnumValueW"),
        Own("RegOpenKeyExW", &OpenKey),
        Bridge<&RegQueryInfoKeyW>("RegQueryInfoKeyW"),
        Bridge<&RegQueryValueExW>("RegQueryValueExW"),
        Bridge<&RegSetValueExW>("RegSetValueExW"),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
