// Private to the host registry: the table of open key handles.
//
// A handle's value names its slot in the table and the slot's generation, so that resolving a handle
// is an index, not a search, and a closed handle stays invalid after its slot is reused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/win_api.h"

namespace host::registry {

class Key;

struct OpenHandle {
    Key* key = nullptr;
    platform::REGSAM access = 0;
};

class HandleTable {
public:
    // A new handle to `key` with `access`; the key counts it among its handles. Null when no slot is left.
    [[nodiscard]] platform::HKEY Open(Key& key, platform::REGSAM access);
    // The key and access of an open handle, or null when `handle` is not one.
    [[nodiscard]] const OpenHandle* Find(platform::HKEY handle) const;
    // Closes an open handle; false when `handle` is not one. A deleted key is freed with its last handle.
    bool Close(platform::HKEY handle);
    void CloseAll();
    [[nodiscard]] std::size_t OpenCount() const { return open_; }

private:
    struct Slot {
        OpenHandle entry;            // entry.key is null while the slot is free
        std::uint32_t generation = 0;
        std::uint32_t nextFree = 0;  // while free: the next free slot, or kNoSlot
    };
    static constexpr std::uint32_t kNoSlot = UINT32_MAX;

    [[nodiscard]] std::uint32_t SlotOf(platform::HKEY handle) const;  // kNoSlot when not open
    void Release(std::uint32_t slot);

    std::vector<Slot> slots_;
    std::uint32_t freeHead_ = kNoSlot;
    std::size_t open_ = 0;
};

}  // namespace host::registry
