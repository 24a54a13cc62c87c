// ole32.dll and OLEAUT32.dll: the task allocator, object creation and the number conversion.
#include <array>

#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"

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

// Task blocks are recorded with the image that holds them, so that unloading it frees what it kept.
IMAGE_API void* TaskAllocate(SIZE_T size) {
    const LastErrorBridge bridge;
    void* block = CoTaskMemAlloc(size);
    Hold(Held::TaskBlock, block);
    return block;
}

IMAGE_API void* TaskReallocate(void* block, SIZE_T size) {
    const LastErrorBridge bridge;
    // Dropped first: once moved, the old address may be handed out again at once.
    DropBlock(Held::TaskBlock, block, "CoTaskMemRealloc");
    void* moved = CoTaskMemRealloc(block, size);
    Hold(Held::TaskBlock, moved != nullptr || size == 0 ? moved : block);
    return moved;
}

IMAGE_API void TaskFree(void* block) {
    DropBlock(Held::TaskBlock, block, "CoTaskMemFree");
    CoTaskMemFree(block);
}

}  // namespace

std::span<const Adapter> ComAdapters() {
    static const std::array kAdapters{
        Own("CoTaskMemAlloc", &TaskAllocate),
        Own("CoTaskMemRealloc", &TaskReallocate),
        Own("CoTaskMemFree", &TaskFree),
        Own("CoCreateInstance", &CreateInstance),
        Bridge<&VarUI4FromStr>("VarUI4FromStr"),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
