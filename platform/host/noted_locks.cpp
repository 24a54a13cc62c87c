// Locks noted per thread, so that a jump past the frames that took them can release them.
#include "platform/host/noted_locks.h"

#include <cstdio>
#include <cstdlib>

namespace host::detail {
namespace {

struct Noted {
    const void* frame;
    void* mutex;
    void (*unlock)(void*);
};

// Locks nest only as deep as calls of ours nest through an image's callbacks: a fixed table, which
// also lets the loader release from a fault's context without allocating.
constexpr std::size_t kMostNoted = 64;
thread_local Noted noted[kMostNoted];
thread_local std::size_t notedCount = 0;

}  // namespace

NotedLock::NotedLock(void* mutex, void (*unlock)(void*)) {
    if (notedCount == kMostNoted) {
        std::fputs("host layer: locks nested deeper than the thread's table of held locks\n", stderr);
        std::abort();
    }
    // Noted before the lock is taken (by the constructor's body): a table entry whose lock is not
    // held yet is never looked at, since nothing in between can jump.
    noted[notedCount++] = {this, mutex, unlock};
}

NotedLock::~NotedLock() {
    // Locks are released in the order opposite to taking them, so this one is the innermost.
    const Noted top = noted[--notedCount];
    top.unlock(top.mutex);
}

std::size_t NotedLockCount() { return notedCount; }

const void* NotedLockFrame(std::size_t index) { return noted[index].frame; }

void ReleaseNotedLocksPast(std::size_t kept) {
    while (notedCount > kept) {
        const Noted top = noted[--notedCount];
        top.unlock(top.mutex);
    }
}

}  // namespace host::detail
