// Host last error (per thread), critical sections over a recursive mutex, debugger presence and
// collected debug output.
#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "platform/host/host_control.h"
#include "platform/win_api.h"

namespace {

// Emulates per-thread error codes, critical sections and debugger queries on top of the C++
// standard library. Each critical section holds its own mutex inside the caller's struct, so it
// must be initialized before it is entered and deleted last. The fault hook and collected debug
// text are shared by all threads under one separate mutex.
thread_local platform::DWORD lastError = 0;

// The mutex is constructed directly in the struct's storage bytes, so it must fit there in both
// size and alignment.
static_assert(sizeof(std::recursive_mutex) <= sizeof(platform::CRITICAL_SECTION::storage));
static_assert(alignof(std::recursive_mutex) <= alignof(platform::CRITICAL_SECTION));

std::mutex controlMutex;
std::function<platform::DWORD()> criticalSectionFaultHook;
std::atomic<bool> debuggerPresent{false};
std::string debugOutput;

std::recursive_mutex& MutexOf(platform::CRITICAL_SECTION* lock) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(lock->storage));
}

platform::DWORD AskCriticalSectionFaultHook() noexcept {
    try {
        // The hook is copied under the lock but called after its release, so it may itself replace
        // the hook or write debug output without deadlocking. Running out of memory here becomes
        // an error code; any other exception terminates, because of noexcept.
        std::function<platform::DWORD()> hook;
        {
            const std::lock_guard guard(controlMutex);
            hook = criticalSectionFaultHook;
        }
        return hook ? hook() : 0;
    } catch (const std::bad_alloc&) {
        return platform::ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // namespace

namespace host {

void SetCriticalSectionFaultHook(std::function<platform::DWORD()> hook) {
    const std::lock_guard guard(controlMutex);
    criticalSectionFaultHook = std::move(hook);
}

void SetDebuggerPresent(bool present) { debuggerPresent = present; }

std::string TakeDebugOutput() {
    const std::lock_guard guard(controlMutex);
    std::string taken;
    taken.swap(debugOutput);
    return taken;
}

}  // namespace host

namespace platform {

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD code) { lastError = code; }

BOOL InitializeCriticalSectionEx(CRITICAL_SECTION* lock, DWORD /*spinCount*/, DWORD /*flags*/) {
    if (lock == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Asked before construction: on failure the storage holds no mutex, so the lock must not be
    // entered or deleted.
    if (const DWORD fault = AskCriticalSectionFaultHook(); fault != 0) {
        SetLastError(fault);
        return FALSE;
    }
    new (lock->storage) std::recursive_mutex();
    return TRUE;
}

// A thread that enters twice must leave twice before another can enter.
void EnterCriticalSection(CRITICAL_SECTION* lock) { MutexOf(lock).lock(); }
void LeaveCriticalSection(CRITICAL_SECTION* lock) { MutexOf(lock).unlock(); }
void DeleteCriticalSection(CRITICAL_SECTION* lock) { MutexOf(lock).~recursive_mutex(); }

BOOL IsDebuggerPresent() { return debuggerPresent ? TRUE : FALSE; }

void OutputDebugStringW(LPCWSTR text) {
    if (text == nullptr) return;
    try {
        // Converted before locking, so other threads wait only for the append.
        std::string utf8 = host::Utf8FromUtf16(text);
        const std::lock_guard guard(controlMutex);
        debugOutput += utf8;
    } catch (const std::bad_alloc&) {
        // Debug output is best effort, as on the platform.
    }
}

}  // namespace platform
