// Counting heap allocator: replaces the C allocation functions and forwards to the C library's own.
#include "bench/allocation_counter.h"

#include <stdlib.h>

#include <atomic>
#include <cstddef>

#include "platform/host/host_control.h"

extern "C" {
// These are glibc's own entry points. The replacements below forward to them because a call to
// plain malloc from here would come straight back into the replacement.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace {

// Both tallies only grow and are never reset; a window subtracts two readings. Relaxed order is
// enough because no other data is published through them.
std::atomic<std::uint64_t> callerBlocks{0};
std::atomic<std::uint64_t> platformBlocks{0};

// Depth of platform calls on this thread and the kind of the outermost one. Plain thread-locals: no
// constructor runs, so the first allocation of a thread can read them.
thread_local int platformDepth = 0;
thread_local bool insideTaskAllocator = false;

// Runs before the request is forwarded, so a request that the C library then refuses still counts.
// Blocks asked for inside a task-allocator call reach neither tally.
void CountBlock() {
    if (platformDepth == 0) {
        callerBlocks.fetch_add(1, std::memory_order_relaxed);
    } else if (!insideTaskAllocator) {
        platformBlocks.fetch_add(1, std::memory_order_relaxed);
    }
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
    CountBlock();
    return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
    CountBlock();
    return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
    // A resize counts as one block even if it stays in place. realloc(block, 0) releases the block
    // in glibc and is not counted, while realloc(nullptr, 0) acts as malloc(0) and is.
    if (size != 0 || block == nullptr) CountBlock();
    return __libc_realloc(block, size);
}

void free(void* block) noexcept { __libc_free(block); }

void* memalign(std::size_t alignment, std::size_t size) noexcept {
    CountBlock();
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    CountBlock();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** block, std::size_t alignment, std::size_t size) noexcept {
    // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16, so
    // 24 is refused. A refusal is not counted and leaves *block untouched.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    CountBlock();
    void* obtained = __libc_memalign(alignment, size);
    if (obtained == nullptr) return 12;  // ENOMEM
    *block = obtained;
    return 0;
}

}  // extern "C"

namespace bench {

HeapBlocks HeapBlocksSoFar() {
    return {callerBlocks.load(std::memory_order_relaxed), platformBlocks.load(std::memory_order_relaxed)};
}

PlatformCallScope::PlatformCallScope(PlatformCallKind kind) : outermost(platformDepth == 0) {
    // Only the outermost scope picks the kind. An ordinary call nested in a task-allocator call
    // therefore stays uncounted, and a task-allocator call nested in an ordinary one is still
    // charged to the platform.
    if (outermost) insideTaskAllocator = kind == PlatformCallKind::TaskAllocator;
    ++platformDepth;
}

PlatformCallScope::~PlatformCallScope() {
    --platformDepth;
    if (outermost) insideTaskAllocator = false;
}

AllocationWindow::AllocationWindow() : heapAtStart(HeapBlocksSoFar()), taskAtStart(host::TaskAllocationCount()) {}

AllocationWindow::Counts AllocationWindow::Take() const {
    const HeapBlocks now = HeapBlocksSoFar();
    return {now.caller - heapAtStart.caller, now.platform - heapAtStart.platform,
            host::TaskAllocationCount() - taskAtStart};
}

}  // namespace bench
