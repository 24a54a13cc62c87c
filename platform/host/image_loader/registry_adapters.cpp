// ADVAPI32.dll: the registry functions, straight onto the host registry.
#include <array>

#include "platform/host/image_loader/image_adapters.h"

namespace image_loader::detail {

std::span<const Adapter> RegistryAdapters() {
    using namespace platform;
    static const std::array kAdapters{
        Bridge<&RegCloseKey>("RegCloseKey"),
        Bridge<&RegCreateKeyExW>("RegCreateKeyExW"),
        Bridge<&RegDeleteKeyExW>("RegDeleteKeyExW"),
        Bridge<&RegDeleteKeyW>("RegDeleteKeyW"),
        Bridge<&RegDeleteValueW>("RegDeleteValueW"),
        Bridge<&RegEnumKeyExW>("RegEnumKeyExW"),
        Bridge<&RegEnumValueW>("RegEnumValueW"),
        Bridge<&RegOpenKeyExW>("RegOpenKeyExW"),
        Bridge<&RegQueryInfoKeyW>("RegQueryInfoKeyW"),
        Bridge<&RegQueryValueExW>("RegQueryValueExW"),
        Bridge<&RegSetValueExW>("RegSetValueExW"),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
