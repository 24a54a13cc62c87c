// Private to the host layer: locks a call of ours holds while it reads or writes memory its caller
// handed it. Such a caller may be an image run by our loader, and a bad pointer of its makes that
// access fault; the fault ends the image's call, or one of the image's handlers takes it, and either
// way the thread jumps past our frames without running their destructors. Each lock taken through
// NotedLock is recorded for its thread, so that the loader can release the ones whose frames it
// jumped past, and the next call on any thread does not wait for a lock nobody holds any longer.
#pragma once

#include <cstddef>

namespace host::detail {

class NotedLock {
public:
    template <typename Mutex>
    explicit NotedLock(Mutex& mutex) : NotedLock(&mutex, [](void* held) { static_cast<Mutex*>(held)->unlock(); }) {
        mutex.lock();
    }
    NotedLock(const NotedLock&) = delete;
    NotedLock& operator=(const NotedLock&) = delete;
    ~NotedLock();

private:
    NotedLock(void* mutex, void (*unlock)(void*));
};

// How many locks this thread holds through NotedLock now.
[[nodiscard]] std::size_t NotedLockCount();

// The address of the frame that took this thread's lock number `index` (0 the outermost).
[[nodiscard]] const void* NotedLockFrame(std::size_t index);

// Releases, innermost first, this thread's noted locks past the first `kept`: the ones taken by
// frames that a jump has left. Their NotedLock objects are never destroyed.
void ReleaseNotedLocksPast(std::size_t kept);

}  // namespace host::detail
