// Counting heap allocator of the benchmark binary: every heap block obtained, split by who asked for it.
//
// malloc, calloc, realloc and the aligned forms are replaced for the whole process (operator new and
// the platform library included). A block is charged to the platform when it is obtained while the
// thread is inside a platform function (see platform_call_marks.cpp), else to the caller: engine code.
// Task-allocator blocks are counted by the host's own counters and charged to neither.
#pragma once

#include <cstdint>

namespace bench {

struct HeapBlocks {
    std::uint64_t caller = 0;    // asked for by code outside every platform function
    std::uint64_t platform = 0;  // asked for inside a platform function (the host's own storage)
};

// Blocks obtained since the process started.
[[nodiscard]] HeapBlocks HeapBlocksSoFar();

enum class PlatformCallKind { Ordinary, TaskAllocator };

// Marks the calling thread as inside a platform function for its lifetime; nests.
class PlatformCallScope {
public:
    explicit PlatformCallScope(PlatformCallKind kind);
    PlatformCallScope(const PlatformCallScope&) = delete;
    PlatformCallScope& operator=(const PlatformCallScope&) = delete;
    ~PlatformCallScope();

private:
    bool outermost;
};

// Heap blocks and task-allocator blocks obtained between construction and Take().
class AllocationWindow {
public:
    AllocationWindow();
    struct Counts {
        std::uint64_t callerHeap = 0;
        std::uint64_t platformHeap = 0;
        std::uint64_t taskBlocks = 0;
    };
    [[nodiscard]] Counts Take() const;

private:
    HeapBlocks heapAtStart;
    std::uint64_t taskAtStart;
};

}  // namespace bench
