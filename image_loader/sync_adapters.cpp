// KERNEL32.dll: events, semaphores and waits on them, handles, and the thread and process controls that
// a DLL's runtime links but that cannot be served here (they fail with ERROR_NOT_SUPPORTED).
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "image_loader/image_adapters.h"

namespace image_loader::detail {
namespace {

using namespace platform;

constexpr DWORD kInfinite = 0xFFFFFFFF;
constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 258;
// The same number as kInfinite, but this one is a wait's result and kInfinite a wait's argument,
// so the two never meet.
constexpr DWORD kWaitFailed = 0xFFFFFFFF;

// An event (manual or automatic reset) or a semaphore; a duplicate of the current thread's pseudo
// handle has no waitable at all.
struct Waitable {
    // Guards `count`. No function here takes it while holding handlesMutex: a lookup lets go of
    // the table before the object is locked.
    std::mutex mutex;
    std::condition_variable changed;
    bool semaphore = false;
    bool manualReset = false;
    long count = 0;  // semaphore count, or 1 for a signaled event
    // Checked only when a semaphore is released; an event's count is set to 0 or 1 directly.
    long maximum = 1;

    // Takes the object if it is signaled; the caller holds `mutex`.
    bool TryTake() {
        if (count == 0) return false;
        // A manual-reset event keeps its count, so it lets every waiter through until ResetEvent.
        // An automatic one drops from 1 to 0 and lets one through; a semaphore at 3 drops to 2.
        if (semaphore || !manualReset) --count;
        return true;
    }
};

std::mutex handlesMutex;
// The table of open handles, to be used only with handlesMutex held. It is allocated once and
// never destroyed, so threads still running during process exit can use it.
std::map<HANDLE, std::shared_ptr<Waitable>>& Handles() {
    static auto* handles = new std::map<HANDLE, std::shared_ptr<Waitable>>();
    return *handles;
}

HANDLE AddHandle(std::shared_ptr<Waitable> object) {
    // Each handle owns a distinct heap cell, so its value is never reused while it is open.
    auto* cell = new char;
    const std::lock_guard lock(handlesMutex);
    Handles().emplace(cell, std::move(object));
    return cell;
}

// `known` tells apart the two cases of a null result: a handle that is not open, and an open
// duplicate of a pseudo handle, which has no waitable. The returned share keeps the object alive
// if another thread closes the handle meanwhile.
std::shared_ptr<Waitable> Lookup(HANDLE handle, bool& known) {
    const std::lock_guard lock(handlesMutex);
    const auto found = Handles().find(handle);
    known = found != Handles().end();
    return known ? found->second : nullptr;
}

// For callers that need an object to act on: a handle without a waitable is refused just like one
// that is not open.
std::shared_ptr<Waitable> WaitableOf(HANDLE handle) {
    bool known = false;
    auto object = Lookup(handle, known);
    if (object == nullptr) SetImageLastError(ERROR_INVALID_HANDLE);
    return object;
}

// Serves both the A and the W import: the name is not read, so its character width does not
// matter, and each call makes a new object.
IMAGE_API HANDLE CreateEvent(void* /*security*/, BOOL manualReset, BOOL initialState, const void* /*name*/) {
    auto event = std::make_shared<Waitable>();
    event->manualReset = manualReset != FALSE;
    event->count = initialState != FALSE ? 1 : 0;
    return AddHandle(std::move(event));
}

IMAGE_API HANDLE CreateSemaphore(void* /*security*/, LONG initial, LONG maximum, const void* /*name*/) {
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto semaphore = std::make_shared<Waitable>();
    semaphore->semaphore = true;
    semaphore->count = initial;
    semaphore->maximum = maximum;
    return AddHandle(std::move(semaphore));
}

IMAGE_API BOOL SetEvent(HANDLE handle) {
    const auto event = WaitableOf(handle);
    if (event == nullptr || event->semaphore) return FALSE;
    const std::lock_guard lock(event->mutex);
    event->count = 1;
    // Wakes every waiter, and each checks the count again under the mutex: with an automatic event
    // the first takes it and the rest go on waiting.
    event->changed.notify_all();
    return TRUE;
}

IMAGE_API BOOL ResetEvent(HANDLE handle) {
    const auto event = WaitableOf(handle);
    if (event == nullptr || event->semaphore) return FALSE;
    const std::lock_guard lock(event->mutex);
    event->count = 0;
    return TRUE;
}

IMAGE_API BOOL ReleaseSemaphore(HANDLE handle, LONG release, LONG* previous) {
    const auto semaphore = WaitableOf(handle);
    if (semaphore == nullptr || !semaphore->semaphore || release <= 0) {
        if (semaphore != nullptr) SetImageLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::lock_guard lock(semaphore->mutex);
    // Checked before anything changes, so a refused release leaves the count alone: with count 2
    // and maximum 3, releasing 2 fails, while releasing 1 reports 2 as previous and leaves 3.
    if (semaphore->count + release > semaphore->maximum) {
        SetImageLastError(ERROR_TOO_MANY_POSTS);
        return FALSE;
    }
    if (previous != nullptr) *previous = static_cast<LONG>(semaphore->count);
    semaphore->count += release;
    semaphore->changed.notify_all();
    return TRUE;
}

IMAGE_API DWORD WaitForSingle(HANDLE handle, DWORD milliseconds) {
    const auto object = WaitableOf(handle);
    if (object == nullptr) return kWaitFailed;
    std::unique_lock lock(object->mutex);
    // Handled apart because kInfinite would otherwise count as a finite wait of 4294967295 ms,
    // about 49.7 days.
    if (milliseconds == kInfinite) {
        object->changed.wait(lock, [&] { return object->count != 0; });
    } else if (!object->changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                         [&] { return object->count != 0; })) {
        return kWaitTimeout;
    }
    // Cannot fail: the wait returned with the mutex held and the count non-zero, and the mutex has
    // not been released since.
    object->TryTake();
    return kWaitObject0;
}

// Waits for any one object by polling them; waiting for all at once is not served.
IMAGE_API DWORD WaitForMultiple(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
    if (count == 0 || handles == nullptr || waitAll != FALSE) {
        SetImageLastError(waitAll != FALSE ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        return kWaitFailed;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        // The lowest signaled index wins: if only objects 1 and 2 are signaled, the result is
        // kWaitObject0 + 1 and object 2 stays untouched. Handles are looked up anew each round, so
        // one closed during the wait makes it fail when the scan reaches it.
        for (DWORD i = 0; i < count; ++i) {
            const auto object = WaitableOf(handles[i]);
            if (object == nullptr) return kWaitFailed;
            const std::lock_guard lock(object->mutex);
            if (object->TryTake()) return kWaitObject0 + i;
        }
        // Tested after a full pass, so a timeout of 0 still tries each object once.
        if (milliseconds != kInfinite && std::chrono::steady_clock::now() >= deadline) return kWaitTimeout;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

IMAGE_API BOOL CloseObject(HANDLE handle) {
    // Declared outside the locked block, so that if this is the last share, the object is
    // destroyed after the table is unlocked.
    std::shared_ptr<Waitable> closed;
    {
        const std::lock_guard lock(handlesMutex);
        const auto found = Handles().find(handle);
        if (found == Handles().end()) {
            SetImageLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        closed = std::move(found->second);
        Handles().erase(found);
    }
    // Freed only after the entry is gone: freed earlier, the cell's address could be handed to a
    // new handle while the old entry still held that key.
    delete static_cast<char*>(handle);
    return TRUE;
}

bool IsPseudoHandle(HANDLE handle) {
    const auto value = reinterpret_cast<std::intptr_t>(handle);
    return value == -1 || value == -2;
}

IMAGE_API BOOL DuplicateObject(HANDLE /*sourceProcess*/, HANDLE source, HANDLE /*targetProcess*/, HANDLE* target,
                               DWORD /*access*/, BOOL /*inherit*/, DWORD /*options*/) {
    if (target == nullptr) {
        SetImageLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    bool known = false;
    auto object = Lookup(source, known);
    // A pseudo handle is never in the table, yet may be duplicated: the new handle is then stored
    // with a null object, so it can be closed and queried but not waited on.
    if (!known && !IsPseudoHandle(source)) {
        SetImageLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *target = AddHandle(std::move(object));
    return TRUE;
}

IMAGE_API BOOL HandleInformation(HANDLE handle, DWORD* flags) {
    bool known = false;
    // Only `known` matters here, so a duplicate without a waitable also counts as valid.
    static_cast<void>(Lookup(handle, known));
    if (!known || flags == nullptr) {
        SetImageLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *flags = 0;
    return TRUE;
}

// Stands in for imports with differing parameters: it reads none of them and just reports the
// failure.
IMAGE_API BOOL NotSupported() {
    SetImageLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
IMAGE_API void* NoHandle() {
    SetImageLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}
// For SuspendThread and ResumeThread, whose failure value is 0xFFFFFFFF, since 0 would be a valid
// earlier suspend count.
IMAGE_API DWORD NoThreadCount() {
    SetImageLastError(ERROR_NOT_SUPPORTED);
    return 0xFFFFFFFF;
}
IMAGE_API int NormalPriority(HANDLE /*thread*/) { return 0; }

}  // namespace

std::span<const Adapter> SyncAdapters() {
    // Built on the first call and kept for the life of the process, so the returned span stays
    // valid.
    static const std::array kAdapters{
        Own("CreateEventA", &CreateEvent),
        Own("CreateEventW", &CreateEvent),
        Own("CreateSemaphoreA", &CreateSemaphore),
        Own("CreateSemaphoreW", &CreateSemaphore),
        Own("SetEvent", &SetEvent),
        Own("ResetEvent", &ResetEvent),
        Own("ReleaseSemaphore", &ReleaseSemaphore),
        Own("WaitForSingleObject", &WaitForSingle),
        Own("WaitForMultipleObjects", &WaitForMultiple),
        Own("CloseHandle", &CloseObject),
        Own("DuplicateHandle", &DuplicateObject),
        Own("GetHandleInformation", &HandleInformation),
        Own("GetThreadPriority", &NormalPriority),
        Own("SetThreadPriority", &NotSupported),
        Own("SuspendThread", &NoThreadCount),
        Own("ResumeThread", &NoThreadCount),
        Own("GetThreadContext", &NotSupported),
        Own("SetThreadContext", &NotSupported),
        Own("OpenProcess", &NoHandle),
        Own("GetProcessAffinityMask", &NotSupported),
        Own("SetProcessAffinityMask", &NotSupported),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
