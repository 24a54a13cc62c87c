// Host COM task allocator over malloc, with the allocation-fault hook and counters, and object creation
// that finds no registered class.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>

#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

std::mutex hookMutex;
std::function<bool(std::size_t)> allocationFaultHook;
std::atomic<std::uint64_t> allocationCount{0};
std::atomic<std::size_t> liveAllocations{0};

bool AllocationAllowed(std::size_t size) noexcept {
    if (size > host::kLargestAllocation) return false;
    try {
        std::function<bool(std::size_t)> hook;
        {
            const std::lock_guard lock(hookMutex);
            hook = allocationFaultHook;
        }
        return !hook || hook(size);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

namespace host {

void SetAllocationFaultHook(std::function<bool(std::size_t size)> hook) {
    const std::lock_guard lock(hookMutex);
    allocationFaultHook = std::move(hook);
}

std::uint64_t TaskAllocationCount() { return allocationCount.load(); }
std::size_t LiveTaskAllocations() { return liveAllocations.load(); }

}  // namespace host

namespace platform {

void* CoTaskMemAlloc(SIZE_T size) {
    if (!AllocationAllowed(size)) return nullptr;
    // A zero-byte request still yields a distinct block, as the platform's allocator does.
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) return nullptr;
    ++allocationCount;
    ++liveAllocations;
    return block;
}

void* CoTaskMemRealloc(void* block, SIZE_T size) {
    if (block == nullptr) return CoTaskMemAlloc(size);
    if (size == 0) {
        CoTaskMemFree(block);
        return nullptr;
    }
    if (!AllocationAllowed(size)) return nullptr;
    void* moved = std::realloc(block, size);
    if (moved == nullptr) return nullptr;  // the old block stays valid and owned by the caller
    ++allocationCount;
    return moved;
}

void CoTaskMemFree(void* block) {
    if (block == nullptr) return;
    std::free(block);
    --liveAllocations;
}

HRESULT CoCreateInstance(const CLSID& /*classId*/, IUnknown* /*outer*/, DWORD /*context*/, const IID& /*interfaceId*/,
                         void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    return REGDB_E_CLASSNOTREG;
}

}  // namespace platform
