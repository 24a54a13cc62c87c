// ole32.dll and OLEAUT32.dll: the task allocator, object creation and the number conversion.
#include <array>

#include "platform/host/image_loader/image_adapters.h"

namespace image_loader::detail {
namespace {

using namespace platform;

// The platform takes the class and interface identifiers by reference, which is a pointer underneath.
IMAGE_API HRESULT CreateInstance(const CLSID* classId, IUnknown* outer, DWORD context, const IID* interfaceId,
                                 void** object) {
    if (classId == nullptr || interfaceId == nullptr) return E_INVALIDARG;
    const LastErrorBridge bridge;
    return CoCreateInstance(*classId, outer, context, *interfaceId, object);
}

}  // namespace

std::span<const Adapter> ComAdapters() {
    static const std::array kAdapters{
        Bridge<&CoTaskMemAlloc>("CoTaskMemAlloc"),
        Bridge<&CoTaskMemRealloc>("CoTaskMemRealloc"),
        Bridge<&CoTaskMemFree>("CoTaskMemFree"),
        Own("CoCreateInstance", &CreateInstance),
        Bridge<&VarUI4FromStr>("VarUI4FromStr"),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
