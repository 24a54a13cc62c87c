// Marks of the platform calls: the benchmark binary's own definitions of the platform functions that
// can allocate, each forwarding to the platform library's original inside a PlatformCallScope, so that
// the counting allocator can tell the host's own storage from the engine's.
//
// The executable's definitions take the place of the shared library's for every caller (the library's
// own calls included); the original is found by the definition's own symbol name with dlsym(RTLD_NEXT).
// Text stepping, comparison and number conversion are left alone: they allocate nothing and are hot.
// While a PlatformTimingWindow is open, each outermost marked call is timed as well.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "bench/allocation_counter.h"
#include "bench/platform_call_timer.h"
#include "platform/win_api.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// Shared by all threads: one window collects the marked calls of every thread, and the two totals
// below are sums over them. Relaxed order is enough because these atomics publish no other data.
std::atomic<bool> timing{false};
std::atomic<long long> registryNanoseconds{0};
std::atomic<long long> otherNanoseconds{0};
// Counts the marked calls running on this thread, whether or not a window is open. A call nested
// in one that began before the window opened is therefore not taken for an outermost call.
thread_local int timedDepth = 0;

// Times one marked call when a window is open and no marked call of this thread is running already.
class CallTimer {
public:
    // Whether to time is decided once, here, before the depth goes up. If the outer call takes 900
    // ns, 300 of them in a nested marked call, the outer sees depth 0 and adds 900; the inner sees
    // depth 1 and adds nothing, so the total is not 1200. All the time goes to the outer call's
    // kind.
    explicit CallTimer(PlatformTimeKind kind) : kind(kind), active(timing.load(std::memory_order_relaxed) && timedDepth == 0) {
        if (active) start = Clock::now();
        ++timedDepth;
    }
    // A copy would lower timedDepth a second time when destroyed.
    CallTimer(const CallTimer&) = delete;
    CallTimer& operator=(const CallTimer&) = delete;
    ~CallTimer() {
        // Comes before the early return because the constructor raises the depth for untimed calls
        // too.
        --timedDepth;
        if (!active) return;
        const long long spent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        (kind == PlatformTimeKind::Registry ? registryNanoseconds : otherNanoseconds).fetch_add(spent, std::memory_order_relaxed);
    }

private:
    PlatformTimeKind kind;
    bool active;
    Clock::time_point start{};
};

// Finds the next definition of the same symbol after this executable in the search order. dladdr
// turns the address into the mangled name, so no name is written by hand; it needs the wrapper to
// be in the executable's dynamic symbol table.
template <typename Function>
Function* OriginalOf(Function* ours) {
    Dl_info info{};
    void* found = nullptr;
    if (dladdr(reinterpret_cast<void*>(ours), &info) != 0 && info.dli_sname != nullptr) {
        found = dlsym(RTLD_NEXT, info.dli_sname);
    }
    // Finding our own address again would make the wrapper call itself without end, so it counts
    // as not found.
    if (found == nullptr || found == reinterpret_cast<void*>(ours)) {
        std::fprintf(stderr, "vorlen_bench: the platform library's %s was not found\n",
                     info.dli_sname != nullptr ? info.dli_sname : "function");
        // There is no result that could stand in for the original's, so the process stops.
        std::abort();
    }
    return reinterpret_cast<Function*>(found);
}

// Ours is a template argument, so each wrapped function gets its own instantiation and its own
// stored original. decltype(auto) hands back the original's return type unchanged, void included.
template <auto Ours, PlatformCallKind Kind = PlatformCallKind::Ordinary,
          PlatformTimeKind TimeKind = PlatformTimeKind::Other, typename... Args>
decltype(auto) Marked(Args... args) {
    // The scope is built first and destroyed last, so the timer runs entirely inside it.
    const PlatformCallScope scope(Kind);
    const CallTimer timer(TimeKind);
    // Looked up on the first call only, with thread-safe initialisation. That lookup happens
    // inside the scope and the timer, so a function's first call carries its cost.
    static const auto original = OriginalOf(Ours);
    return original(args...);
}

// Differs from Marked only in the total that receives the time.
template <auto Ours, typename... Args>
decltype(auto) MarkedRegistry(Args... args) {
    return Marked<Ours, PlatformCallKind::Ordinary, PlatformTimeKind::Registry>(args...);
}

// Gives the three task allocator functions a kind of their own in PlatformCallScope; their time
// still goes to the other total.
constexpr PlatformCallKind kTask = PlatformCallKind::TaskAllocator;

}  // namespace

// Totals are zeroed before timing is switched on, so no call of this window is wiped. A second
// window opened meanwhile would clear the first one's totals.
PlatformTimingWindow::PlatformTimingWindow() {
    registryNanoseconds.store(0, std::memory_order_relaxed);
    otherNanoseconds.store(0, std::memory_order_relaxed);
    timing.store(true, std::memory_order_relaxed);
}

// Stops new calls from being timed; one already being timed still adds its time when it ends.
PlatformTimingWindow::~PlatformTimingWindow() { timing.store(false, std::memory_order_relaxed); }

// Converts nanoseconds to seconds, so 1,500,000 becomes 0.0015. Reading neither resets nor stops
// the window, and a call still running is not yet included.
PlatformTime PlatformTimingWindow::Take() const {
    return {static_cast<double>(registryNanoseconds.load(std::memory_order_relaxed)) * 1e-9,
            static_cast<double>(otherNanoseconds.load(std::memory_order_relaxed)) * 1e-9};
}

}  // namespace bench

namespace platform {

using bench::Marked;
using bench::MarkedRegistry;

// Namespace, name and parameter types must match the platform library's declaration: they make up
// the mangled name by which callers reach this definition and OriginalOf finds the next one.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
    return MarkedRegistry<&RegOpenKeyExW>(key, subKey, options, access, result);
}
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition) {
    return MarkedRegistry<&RegCreateKeyExW>(key, subKey, reserved, keyClass, options, access, security, result, disposition);
}
LSTATUS RegCloseKey(HKEY key) { return MarkedRegistry<&RegCloseKey>(key); }
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return MarkedRegistry<&RegDeleteKeyW>(key, subKey); }
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
    return MarkedRegistry<&RegDeleteKeyExW>(key, subKey, view, reserved);
}
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classLength, FILETIME* lastWriteTime) {
    return MarkedRegistry<&RegEnumKeyExW>(key, index, name, nameLength, reserved, keyClass, classLength, lastWriteTime);
}
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorLength, FILETIME* lastWriteTime) {
    return MarkedRegistry<&RegQueryInfoKeyW>(key, keyClass, classLength, reserved, subKeys, maxSubKeyLength, maxClassLength,
                                     values, maxValueNameLength, maxValueLength, securityDescriptorLength,
                                     lastWriteTime);
}
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    return MarkedRegistry<&RegSetValueExW>(key, valueName, reserved, type, data, size);
}
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) { return MarkedRegistry<&RegDeleteValueW>(key, valueName); }
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    return MarkedRegistry<&RegQueryValueExW>(key, valueName, reserved, type, data, size);
}
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataLength) {
    return MarkedRegistry<&RegEnumValueW>(key, index, valueName, valueNameLength, reserved, type, data, dataLength);
}

// From here on the wrappers use Marked directly, so their time counts as other and not as
// registry.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteCount, LPWSTR buffer, int bufferUnits) {
    return Marked<&MultiByteToWideChar>(codePage, flags, bytes, byteCount, buffer, bufferUnits);
}

void* CoTaskMemAlloc(SIZE_T size) { return Marked<&CoTaskMemAlloc, bench::kTask>(size); }
void* CoTaskMemRealloc(void* block, SIZE_T size) { return Marked<&CoTaskMemRealloc, bench::kTask>(block, size); }
void CoTaskMemFree(void* block) { Marked<&CoTaskMemFree, bench::kTask>(block); }

// Marked calls made on this thread during the load are nested in it, so even registry work among
// them would count as other time.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    return Marked<&LoadLibraryExW>(fileName, file, flags);
}
BOOL FreeLibrary(HMODULE module) { return Marked<&FreeLibrary>(module); }
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) { return Marked<&FindResourceW>(module, name, type); }
HGLOBAL LoadResource(HMODULE module, HRSRC resource) { return Marked<&LoadResource>(module, resource); }
void* LockResource(HGLOBAL data) { return Marked<&LockResource>(data); }
DWORD SizeofResource(HMODULE module, HRSRC resource) { return Marked<&SizeofResource>(module, resource); }
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD bufferUnits) {
    return Marked<&GetModuleFileNameW>(module, buffer, bufferUnits);
}
HMODULE GetModuleHandleW(LPCWSTR moduleName) { return Marked<&GetModuleHandleW>(moduleName); }
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
    return Marked<&GetModuleHandleExW>(flags, nameOrAddress, module);
}
// Only the lookup is timed; calling the returned procedure later is outside this mark.
FARPROC GetProcAddress(HMODULE module, const char* procName) { return Marked<&GetProcAddress>(module, procName); }

}  // namespace platform
