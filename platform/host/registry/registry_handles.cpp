// The host registry's handle table: slots reused through a free list, each with a generation count.
#include "platform/host/registry/registry_handles.h"

#include "platform/host/registry/registry_tree.h"

namespace host::registry {

namespace {

// Handle values: kBase + ((generation << kSlotBits) | slot) * kStride. They stay far below the
// predefined roots (0xFFFFFFFF80000000 and up) and are never null.
constexpr std::uintptr_t kBase = 0x10000;
constexpr std::uintptr_t kStride = 0x10;
constexpr unsigned kSlotBits = 28;
constexpr std::uint32_t kSlotMask = (1u << kSlotBits) - 1;
// 28 slot bits, 30 generation bits and 4 bits for the stride make 62, which keeps the largest
// handle value below the predefined roots.
constexpr std::uint32_t kGenerationMask = (1u << 30) - 1;

// Slot 3 in generation 2 gives index 0x20000003 and the handle 0x200010030.
platform::HKEY HandleValue(std::uint32_t slot, std::uint32_t generation) {
    const std::uintptr_t index = (static_cast<std::uintptr_t>(generation) << kSlotBits) | slot;
    return reinterpret_cast<platform::HKEY>(kBase + index * kStride);
}

}  // namespace

platform::HKEY HandleTable::Open(Key& key, platform::REGSAM access) {
    std::uint32_t slot = freeHead_;
    if (slot != kNoSlot) {
        freeHead_ = slots_[slot].nextFree;
    } else {
        // At the limit of 2^28 slots this returns before the key's handle count changes.
        if (slots_.size() > kSlotMask) return nullptr;
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    slots_[slot].entry = OpenHandle{&key, access};
    ++key.handles;
    ++open_;
    return HandleValue(slot, slots_[slot].generation);
}

std::uint32_t HandleTable::SlotOf(platform::HKEY handle) const {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value < kBase || (value - kBase) % kStride != 0) return kNoSlot;
    const std::uintptr_t index = (value - kBase) / kStride;
    const auto slot = static_cast<std::uint32_t>(index & kSlotMask);
    // Kept at full width: cutting it to 32 bits could let a value with higher bits set, such as a
    // predefined root, match a slot.
    const std::uintptr_t generation = index >> kSlotBits;
    if (slot >= slots_.size() || slots_[slot].entry.key == nullptr || slots_[slot].generation != generation) {
        return kNoSlot;
    }
    return slot;
}

const OpenHandle* HandleTable::Find(platform::HKEY handle) const {
    const std::uint32_t slot = SlotOf(handle);
    return slot == kNoSlot ? nullptr : &slots_[slot].entry;
}

// The slot must be open. Raising the generation here is what makes the old handle value fail in
// SlotOf once the slot is reused.
void HandleTable::Release(std::uint32_t slot) {
    Slot& entry = slots_[slot];
    Key* key = entry.entry.key;
    entry.entry = OpenHandle{};
    entry.generation = (entry.generation + 1) & kGenerationMask;
    entry.nextFree = freeHead_;
    freeHead_ = slot;
    --open_;
    // Comes last because the key may be gone afterwards. A key not marked deleted outlives its
    // handles.
    if (--key->handles == 0 && key->deleted) Key::Free(key);
}

bool HandleTable::Close(platform::HKEY handle) {
    const std::uint32_t slot = SlotOf(handle);
    if (slot == kNoSlot) return false;
    Release(slot);
    return true;
}

void HandleTable::CloseAll() {
    // Slots are released, not erased, so their generations carry on and handles from before stay
    // invalid.
    for (std::uint32_t slot = 0; slot < slots_.size(); ++slot) {
        if (slots_[slot].entry.key != nullptr) Release(slot);
    }
}

}  // namespace host::registry
