// The owning wrapper of one open registry key, and the subkey test the block walk uses.
#pragma once

#include "platform/win_api.h"

// Holds one registry key handle: owned (closed exactly once, on replacement, CloseKey or destruction)
// or borrowed (never closed). Move-only.
//
// Every operation returns the platform code of the registry function it called, unchanged (0 for
// success); nothing is retried and nothing throws. On failure nothing changes: the held handle and
// `viewFlags` stay as they were.
class CRegKeyHandle {
public:
    CRegKeyHandle() = default;
    CRegKeyHandle(CRegKeyHandle&& other) noexcept;
    CRegKeyHandle& operator=(CRegKeyHandle&& other) noexcept;
    CRegKeyHandle(const CRegKeyHandle&) = delete;
    CRegKeyHandle& operator=(const CRegKeyHandle&) = delete;
    ~CRegKeyHandle();

    [[nodiscard]] platform::HKEY Handle() const { return handle; }
    // The registry-view bits of the access the handle was opened with; 0 after a create, a close, or empty.
    [[nodiscard]] platform::DWORD ViewFlags() const { return viewFlags; }
    [[nodiscard]] bool IsBorrowed() const { return borrowed; }

    // Opens `name` under `parent` (a null name opens `parent` itself again), then lets go of the handle
    // held before; returns the result of closing that one.
    [[nodiscard]] platform::LSTATUS OpenChild(platform::HKEY parent, platform::LPCWSTR name, platform::REGSAM access);
    // Takes ownership of `created`, a key just created, with view flags 0, then lets go of the handle
    // held before; returns the result of closing that one.
    [[nodiscard]] platform::LSTATUS Adopt(platform::HKEY created);
    // Closes an owned handle or drops a borrowed one; 0 when nothing was held.
    [[nodiscard]] platform::LSTATUS CloseKey();

    // Holds `key` without owning it (an owned handle held before is closed first).
    void Borrow(platform::HKEY key);
    // Drops a borrowed handle without closing it; an owned handle stays held.
    void Unborrow();

    // Deletes the subkey `name`, which must have no subkeys, in the held handle's registry view.
    [[nodiscard]] platform::LSTATUS DeleteChild(platform::LPCWSTR name);
    // Deletes the subkey `name` and everything below it. A failure part-way keeps what was deleted.
    [[nodiscard]] platform::LSTATUS DeleteChildTree(platform::LPCWSTR name);

private:
    // Gives up the held handle, closing it when owned, and returns the close result.
    platform::LSTATUS LetGo();

    platform::HKEY handle = nullptr;
    platform::DWORD viewFlags = 0;
    bool borrowed = false;
};

// True when the registry reports one or more subkeys of `key`; false when none or the query fails.
[[nodiscard]] bool KeyHasSubkeys(platform::HKEY key);
