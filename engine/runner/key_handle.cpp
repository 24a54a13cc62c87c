// The owning wrapper of one open registry key: open, adopt, close, borrow, delete and tree delete.
#include "engine/runner/key_handle.h"

#include <atomic>
#include <utility>

#include "engine/runner/key_delete_entry.h"

using namespace platform;

namespace {

constexpr REGSAM kViewMask = KEY_WOW64_RES;
constexpr DWORD kSubkeyNameUnits = 256;  // key name components are at most 255 units

std::atomic<std::uint32_t> keyDeleteLookups{0};

// The cached answer and whether it is there. No lock: a caller that finds no answer stored makes the
// lookup itself; the first to claim the flag stores its answer, and every call after that returns it.
enum class CacheState : std::uint8_t { kEmpty, kStoring, kStored };
std::atomic<RegDeleteKeyExWFunction> cachedKeyDeleteEntry{nullptr};
std::atomic<CacheState> keyDeleteCacheState{CacheState::kEmpty};

RegDeleteKeyExWFunction LookUpKeyDeleteEntry() {
    keyDeleteLookups.fetch_add(1, std::memory_order_relaxed);
    // Only a module already loaded is asked: the lookup must not load anything.
    HMODULE advapi = GetModuleHandleW(u"Advapi32.dll");
    if (advapi == nullptr) {
        return nullptr;
    }
    FARPROC entry = GetProcAddress(advapi, "RegDeleteKeyExW");
    // Through the generic function pointer type, which converts to any other without a warning.
    return reinterpret_cast<RegDeleteKeyExWFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

RegDeleteKeyExWFunction KeyDeleteEntry() {
    if (keyDeleteCacheState.load(std::memory_order_acquire) == CacheState::kStored) {
        return cachedKeyDeleteEntry.load(std::memory_order_relaxed);
    }
    const RegDeleteKeyExWFunction found = LookUpKeyDeleteEntry();
    CacheState empty = CacheState::kEmpty;
    if (keyDeleteCacheState.compare_exchange_strong(empty, CacheState::kStoring, std::memory_order_relaxed)) {
        cachedKeyDeleteEntry.store(found, std::memory_order_relaxed);
        keyDeleteCacheState.store(CacheState::kStored, std::memory_order_release);
    }
    return found;
}

std::uint32_t KeyDeleteEntryLookupCount() { return keyDeleteLookups.load(std::memory_order_relaxed); }

CRegKeyHandle::CRegKeyHandle(CRegKeyHandle&& other) noexcept
    : handle(std::exchange(other.handle, nullptr)),
      viewFlags(std::exchange(other.viewFlags, 0)),
      borrowed(std::exchange(other.borrowed, false)) {}

CRegKeyHandle& CRegKeyHandle::operator=(CRegKeyHandle&& other) noexcept {
    if (this != &other) {
        static_cast<void>(LetGo());
        handle = std::exchange(other.handle, nullptr);
        viewFlags = std::exchange(other.viewFlags, 0);
        borrowed = std::exchange(other.borrowed, false);
    }
    return *this;
}

CRegKeyHandle::~CRegKeyHandle() { static_cast<void>(LetGo()); }

LSTATUS CRegKeyHandle::LetGo() {
    LSTATUS status = ERROR_SUCCESS;
    if (handle != nullptr && !borrowed) {
        status = RegCloseKey(handle);
    }
    handle = nullptr;
    viewFlags = 0;
    borrowed = false;
    return status;
}

LSTATUS CRegKeyHandle::OpenChild(HKEY parent, LPCWSTR name, REGSAM access) {
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(parent, name, 0, access, &opened);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = LetGo();
    handle = opened;
    viewFlags = access & kViewMask;
    return status;
}

LSTATUS CRegKeyHandle::Adopt(HKEY created) {
    LSTATUS status = LetGo();
    handle = created;
    return status;
}

LSTATUS CRegKeyHandle::CloseKey() { return LetGo(); }

void CRegKeyHandle::Borrow(HKEY key) {
    static_cast<void>(LetGo());
    handle = key;
    borrowed = true;
}

void CRegKeyHandle::Unborrow() {
    if (borrowed) {
        static_cast<void>(LetGo());
    }
}

LSTATUS CRegKeyHandle::DeleteChild(LPCWSTR name) {
    if (RegDeleteKeyExWFunction deleteKeyEx = KeyDeleteEntry()) {
        return deleteKeyEx(handle, name, viewFlags, 0);
    }
    return RegDeleteKeyW(handle, name);
}

// Recursion follows the depth of the tree below `name`: one frame of about 670 bytes per level (the
// 256-unit name buffer and a handle, measured on x64). At the registry's 512-level limit that is about
// 330 KiB: within the 1 MiB default thread stack, not within 256 KiB, where a tree of more than about
// 160 levels below a ForceRemove or Delete key at the walk's deepest level (300 below a shallow one),
// built by someone who can write there, would not fit.
LSTATUS CRegKeyHandle::DeleteChildTree(LPCWSTR name) {
    CRegKeyHandle child;
    LSTATUS status = child.OpenChild(handle, name, viewFlags | KEY_READ | KEY_WRITE);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    char16_t subkeyName[kSubkeyNameUnits];
    for (;;) {
        DWORD nameUnits = kSubkeyNameUnits;
        // Always index 0: every deleted subkey shifts the rest down.
        if (RegEnumKeyExW(child.handle, 0, subkeyName, &nameUnits, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        status = child.DeleteChildTree(subkeyName);
        if (status != ERROR_SUCCESS) {
            return status;
        }
    }
    // Any enumeration failure ends the loop; if subkeys remain, the delete below reports it.
    static_cast<void>(child.CloseKey());
    return DeleteChild(name);
}

bool KeyHasSubkeys(HKEY key) {
    DWORD subkeys = 0;
    LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
    return status == ERROR_SUCCESS && subkeys > 0;
}
