// The thread block each calling thread gets, reached through GS, and the process block it points at.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "image_loader/thread_environment.h"

namespace image_loader::detail {
namespace {

// The process block: zero but for what start-up code reads. Never freed: thread blocks of threads
// that outlive every image still point at it.
unsigned char* ProcessBlock() {
    static unsigned char* block = [] {
        auto* made = static_cast<unsigned char*>(std::calloc(1, 0x400));
        // A non-null process heap, so that code testing for one finds it; the heap functions are not served.
        const std::uintptr_t heap = 0x10000;
        std::memcpy(made + kPebProcessHeap, &heap, sizeof heap);
        return made;
    }();
    return block;
}

std::atomic<ThreadExitHook> threadExitHook{nullptr};

// Owns the thread's block and runs the exit hook before freeing it.
struct ThreadBlockOwner {
    std::unique_ptr<ThreadBlock> block;
    ~ThreadBlockOwner() {
        if (block == nullptr) return;
        if (const ThreadExitHook hook = threadExitHook.load()) hook(*block);
    }
};

thread_local ThreadBlockOwner threadBlock;

// Every thread block alive now, for the served functions' check of where they may write.
struct LiveBlocks {
    std::mutex lock;
    std::vector<const ThreadBlock*> blocks;
};

LiveBlocks& Live() {
    static auto* live = new LiveBlocks();  // never destroyed: threads may end after exit
    return *live;
}

void Store(unsigned char* block, std::size_t offset, const void* value) {
    std::memcpy(block + offset, &value, sizeof value);
}

}  // namespace

ThreadBlock::ThreadBlock()
    : block(static_cast<unsigned char*>(std::aligned_alloc(64, kTebSize))),
      imageTls(static_cast<void**>(std::calloc(kImageTlsSlotCount, sizeof(void*)))),
      threadId(static_cast<std::uint32_t>(syscall(SYS_gettid))) {
    if (block == nullptr || imageTls == nullptr) {
        std::fputs("image loader: out of memory for a thread block\n", stderr);
        std::abort();
    }
    std::memset(block, 0, kTebSize);
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t stackSize = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &stackSize);
        pthread_attr_destroy(&attributes);
    }
    stackLow = reinterpret_cast<std::uintptr_t>(low);
    stackHigh = stackLow + stackSize;
    Store(block, kTebStackBase, static_cast<unsigned char*>(low) + stackSize);
    Store(block, kTebStackLimit, low);
    Store(block, kTebSelf, block);
    Store(block, kTebProcessId, reinterpret_cast<void*>(static_cast<std::uintptr_t>(getpid())));
    Store(block, kTebThreadId, reinterpret_cast<void*>(static_cast<std::uintptr_t>(threadId)));
    Store(block, kTebTlsPointer, imageTls);
    Store(block, kTebPeb, ProcessBlock());
    const std::lock_guard held(Live().lock);
    Live().blocks.push_back(this);
}

ThreadBlock::~ThreadBlock() {
    {
        const std::lock_guard held(Live().lock);
        std::erase(Live().blocks, this);
    }
    std::free(imageTls);
    std::free(block);
}

std::uint32_t& ThreadBlock::LastError() { return *reinterpret_cast<std::uint32_t*>(block + kTebLastError); }

void*& ThreadBlock::TlsSlot(std::size_t index) { return reinterpret_cast<void**>(block + kTebTlsSlots)[index]; }

ThreadBlock& CurrentThreadBlock() {
    if (threadBlock.block == nullptr) threadBlock.block = std::make_unique<ThreadBlock>();
    return *threadBlock.block;
}

void SetThreadExitHook(ThreadExitHook hook) { threadExitHook = hook; }

std::uintptr_t ThreadsStackOrBlockEnd(std::uintptr_t address) {
    const std::lock_guard held(Live().lock);
    for (const ThreadBlock* thread : Live().blocks) {
        const auto block = reinterpret_cast<std::uintptr_t>(const_cast<ThreadBlock*>(thread)->Address());
        if (address >= thread->StackLow() && address < thread->StackHigh()) return thread->StackHigh();
        if (address >= block && address < block + kTebSize) return block + kTebSize;
    }
    return 0;
}

}  // namespace image_loader::detail
