// The host registry's tree: keys, values, their ordered indexes, name folding, path splitting and the roots.
#include "platform/host/registry/registry_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

namespace host::registry {

// Folds unit for unit, so the length never changes.
std::u16string Folded(std::u16string_view name) {
    std::u16string result(name);
    for (char16_t& unit : result) unit = FoldUnit(unit);
    return result;
}

int CompareFolded(std::u16string_view a, std::u16string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Equal units need no table lookup, so only differing ones are folded.
        if (a[i] == b[i]) continue;
        const char16_t foldedA = FoldUnit(a[i]);
        const char16_t foldedB = FoldUnit(b[i]);
        if (foldedA != foldedB) return foldedA < foldedB ? -1 : 1;
    }
    // When the common part matches, the shorter name sorts first: "AB" comes before "abc".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---- Values ----

Value* Value::Make(std::u16string_view name, DWORD type, std::span<const BYTE> data) {
    // The block is the header, the name and then the data: a 2-unit name with 4 data bytes takes
    // 10 + 4 + 4 = 18 bytes. The name comes first because it needs 2-byte alignment, which the
    // even header size gives it; the data is plain bytes.
    void* block = ::operator new(sizeof(Value) + name.size() * sizeof(char16_t) + data.size());
    auto* value = new (block) Value(type, name.size(), data.size());
    auto* units = reinterpret_cast<char16_t*>(value + 1);
    std::copy(name.begin(), name.end(), units);
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!data.empty()) std::memcpy(units + name.size(), data.data(), data.size());
    return value;
}

// The block is larger than a Value and came from ::operator new, so the destructor is run by hand
// and the raw block returned.
void Value::Free(Value* value) {
    value->~Value();
    ::operator delete(value);
}

namespace {

// Folding keeps lengths, so names of different length can be told apart without comparing units.
bool SameName(std::u16string_view a, std::u16string_view b) { return a.size() == b.size() && CompareFolded(a, b) == 0; }

}  // namespace

struct ValueList::Index {
    std::uint32_t live = 0;
    // Sums of values per range of slots (a Fenwick tree, 1-based): finds the slot at a position.
    std::vector<std::uint32_t> sums;
    // Slot + 1 by folded-name hash with linear probing, 0 where free; at least twice the slots.
    std::vector<std::uint32_t> table;

    void Add(std::size_t slot, std::uint32_t delta) {
        // Adding the lowest set bit leads to the next range that covers the slot: slot 4 updates
        // sums 5, 6, 8, 16 and so on. A delta with all bits set subtracts one by unsigned
        // wraparound.
        for (std::size_t at = slot + 1; at < sums.size(); at += at & (~at + 1)) sums[at] += delta;
    }
};

// The slots are left uninitialised, so nothing may read at or past count_.
ValueList* ValueList::WithCapacity(std::size_t capacity) {
    void* block = ::operator new(sizeof(ValueList) + capacity * sizeof(Value*));
    auto* list = new (block) ValueList();
    list->capacity_ = static_cast<std::uint32_t>(capacity);
    return list;
}

ValueList* ValueList::Make() { return WithCapacity(1); }

void ValueList::Free(ValueList* list) {
    if (list == nullptr) return;
    for (std::size_t i = 0; i < list->count_; ++i) {
        // A slot is null where Erase removed a value from an indexed list.
        if (list->Items()[i] != nullptr) Value::Free(list->Items()[i]);
    }
    delete list->index_;
    list->~ValueList();
    ::operator delete(list);
}

// With an index, count_ includes emptied slots, so the live count is the real size.
std::size_t ValueList::Size() const { return index_ != nullptr ? index_->live : count_; }

const Value* ValueList::At(std::size_t index) const {
    if (index_ == nullptr) return Items()[index];
    const std::vector<std::uint32_t>& sums = index_->sums;
    const std::size_t slots = sums.size() - 1;
    std::size_t slot = 0;
    // Walks down the sums by halving steps, skipping each range whose values all lie before the
    // wanted position. With 10 values in 16 slots and slot 2 emptied, position 2 skips slots 0 and
    // 1, leaving index 0; the <= then also skips the empty slot 2, and slot 3 is the answer.
    for (std::size_t step = std::bit_floor(slots); step != 0; step >>= 1) {
        if (slot + step <= slots && sums[slot + step] <= index) {
            slot += step;
            index -= sums[slot];
        }
    }
    return Items()[slot];
}

std::size_t ValueList::SlotOf(std::u16string_view name) const {
    if (index_ == nullptr) {
        for (std::size_t i = 0; i < count_; ++i) {
            if (SameName(Items()[i]->Name(), name)) return i;
        }
        return count_;
    }
    const std::vector<std::uint32_t>& table = index_->table;
    const std::size_t mask = table.size() - 1;
    // A free entry ends the search. One always exists because the table has at least twice as many
    // entries as slots, and Erase repairs probe runs so that no entry is cut off from its home.
    for (std::size_t at = FoldedHash(name) & mask; table[at] != 0; at = (at + 1) & mask) {
        const std::size_t slot = table[at] - 1;
        if (SameName(Items()[slot]->Name(), name)) return slot;
    }
    return count_;
}

const Value* ValueList::Find(std::u16string_view name) const {
    const std::size_t slot = SlotOf(name);
    return slot == count_ ? nullptr : Items()[slot];
}

// Moves only the addresses, in order; the value blocks stay where they are. The old list and its
// index are destroyed, so callers must fetch both again, and `capacity` must be at least the
// number of live values.
void ValueList::Rebuild(ValueList*& list, std::size_t capacity) {
    ValueList* rebuilt = WithCapacity(capacity);
    Value** items = rebuilt->Items();
    for (std::size_t i = 0; i < list->count_; ++i) {
        if (list->Items()[i] != nullptr) items[rebuilt->count_++] = list->Items()[i];
    }
    delete list->index_;
    list->~ValueList();
    ::operator delete(list);
    list = rebuilt;
    const std::size_t count = rebuilt->count_;
    if (count <= kScanLimit) return;
    auto* index = new Index();
    rebuilt->index_ = index;
    index->live = static_cast<std::uint32_t>(count);
    index->sums.assign(capacity + 1, 0);
    // Builds the sums in one pass: each entry is complete when reached and is then added to the
    // range above it, for example 12 into 16.
    for (std::size_t at = 1; at <= capacity; ++at) {
        if (at <= count) ++index->sums[at];
        const std::size_t up = at + (at & (~at + 1));
        if (up <= capacity) index->sums[up] += index->sums[at];
    }
    // A power of two lets the mask replace a division; capacity 12 gives 24, rounded up to 32.
    index->table.assign(std::bit_ceil(std::max<std::size_t>(2 * capacity, 16)), 0);
    const std::size_t mask = index->table.size() - 1;
    for (std::size_t slot = 0; slot < count; ++slot) {
        std::size_t at = FoldedHash(items[slot]->Name()) & mask;
        while (index->table[at] != 0) at = (at + 1) & mask;
        index->table[at] = static_cast<std::uint32_t>(slot + 1);
    }
}

void ValueList::Set(ValueList*& list, std::u16string_view name, DWORD type, std::span<const BYTE> data) {
    const std::size_t found = list->SlotOf(name);
    if (found != list->count_) {
        Value*& slot = list->Items()[found];
        // Copies the name from the old block, which keeps its original case, so the new value must
        // be made before the old one is freed.
        Value* replaced = Value::Make(slot->Name(), type, data);
        Value::Free(slot);
        slot = replaced;
        return;
    }
    Value* added = Value::Make(name, type, data);
    if (list->count_ == list->capacity_) {
        // Closing the gaps is enough when they are half the block.
        const std::size_t capacity = list->capacity_;
        // A full block of 32 with 16 live values is compacted at the same size; with 17 it grows
        // to 64.
        Rebuild(list, list->Size() <= capacity / 2 ? capacity : 2 * capacity);
    }
    const std::size_t slot = list->count_++;
    list->Items()[slot] = added;
    // Read only now, because Rebuild may have replaced the index.
    Index* index = list->index_;
    if (index == nullptr) {
        // The ninth value brings in the index. Rebuild already counts and hashes the value just
        // stored, so the steps below must not run for it.
        if (list->count_ > kScanLimit) Rebuild(list, list->capacity_);
        return;
    }
    ++index->live;
    index->Add(slot, 1);
    const std::size_t mask = index->table.size() - 1;
    std::size_t at = FoldedHash(name) & mask;
    while (index->table[at] != 0) at = (at + 1) & mask;
    index->table[at] = static_cast<std::uint32_t>(slot + 1);
}

// The name is hashed again after the value is freed, so it must not be a view into that value's
// own block.
bool ValueList::Erase(ValueList*& list, std::u16string_view name) {
    const std::size_t slot = list->SlotOf(name);
    if (slot == list->count_) return false;
    Value** items = list->Items();
    Value::Free(items[slot]);
    Index* index = list->index_;
    if (index == nullptr) {
        std::copy(items + slot + 1, items + list->count_, items + slot);
        if (--list->count_ == 0) {
            // An emptied list is given up entirely, so its key goes back to a null pointer.
            Free(list);
            list = nullptr;
        }
        return true;
    }
    // The slot stays counted in count_, so the slot numbers held in the table remain right.
    items[slot] = nullptr;
    --index->live;
    index->Add(slot, ~std::uint32_t{0});
    // Takes the slot out of the table and moves later entries of its probe run back into the hole.
    std::vector<std::uint32_t>& table = index->table;
    const std::size_t mask = table.size() - 1;
    std::size_t hole = FoldedHash(name) & mask;
    while (table[hole] != slot + 1) hole = (hole + 1) & mask;
    for (std::size_t next = (hole + 1) & mask; table[next] != 0; next = (next + 1) & mask) {
        const std::size_t home = FoldedHash(items[table[next] - 1]->Name()) & mask;
        // An entry may stay if its home lies after the hole and no later than its own place,
        // counted around the table. With the hole at 3 and the entry at 5, homes 4 and 5 stay but
        // 3 moves. With the hole at 14 and the entry at 1 of 16, homes 15, 0 and 1 stay.
        const bool stays = hole <= next ? hole < home && home <= next : hole < home || home <= next;
        if (stays) continue;
        table[hole] = table[next];
        hole = next;
    }
    table[hole] = 0;
    const std::size_t live = index->live;
    // Drops the index at 8 values, or closes the gaps once they outnumber the values.
    if (live <= kScanLimit || list->count_ - live > live) {
        const std::size_t capacity = list->capacity_;
        // Shrinks only when under a quarter full: 8 live values in 64 slots move to 16, but in 32
        // slots they keep 32.
        Rebuild(list, 4 * live < capacity ? 2 * live : capacity);
    }
    return true;
}

// ---- Keys ----

Key* Key::Make(std::u16string_view name, Key* parent) {
    void* block = ::operator new(sizeof(Key) + name.size() * sizeof(char16_t));
    Key* key = new (block) Key(name.size());
    std::copy(name.begin(), name.end(), reinterpret_cast<char16_t*>(key + 1));
    if (parent != nullptr) {
        key->parent = parent;
        key->depth = static_cast<std::uint16_t>(parent->depth + 1);
        // Copied once, at creation; a later change on the parent does not reach existing children.
        key->denyWrites = parent->denyWrites;
    }
    return key;
}

void Key::Free(Key* key) {
    key->~Key();
    ::operator delete(key);
}

// The caller must know that no child of the same folded name exists and that the name is within
// the length limit; neither is checked here.
Key& Key::AddChild(std::u16string_view childName) {
    Key* child = Make(childName, this);
    children.Insert(child);
    return *child;
}

void ReleaseSubtree(Key& top) {
    std::vector<Key*> pending{&top};
    while (!pending.empty()) {
        Key* key = pending.back();
        pending.pop_back();
        // Children are queued before Clear, which only forgets them; otherwise they would be lost
        // unfreed.
        key->children.ForEach([&](Key* child) { pending.push_back(child); });
        key->children.Clear();
        ValueList::Free(key->values);
        key->values = nullptr;
        key->deleted = true;
        // The parent may be freed while a handle still holds this key, so the link must not
        // remain.
        key->parent = nullptr;
        // A key with open handles survives as an empty shell marked deleted.
        if (key->handles == 0) Key::Free(key);
    }
}

void Key::RemoveChild(Key& child) {
    // Must come first, while the child is still whole; afterwards the reference may point to a
    // freed key.
    children.Erase(&child);
    ReleaseSubtree(child);
}

const Value* Key::FindValue(std::u16string_view valueName) const {
    return values == nullptr ? nullptr : values->Find(valueName);
}

void Key::SetValue(std::u16string_view valueName, DWORD type, std::span<const BYTE> data) {
    // Set may move the list, so the member itself is passed by reference and updated in place.
    if (values == nullptr) values = ValueList::Make();
    ValueList::Set(values, valueName, type, data);
}

bool Key::DeleteValue(std::u16string_view valueName) { return values != nullptr && ValueList::Erase(values, valueName); }

std::u16string Key::Path() const {
    // A deleted key has lost its parent link, so the walk below would give only its own name.
    if (deleted) return {};
    std::vector<const Key*> chain;
    for (const Key* key = this; key != nullptr; key = key->parent) chain.push_back(key);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += u'\\';
        path += (*it)->Name();
    }
    return path;
}

// ---- Paths and roots ----

LSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string_view>& components) {
    // The components are views into `path` and live no longer than its text. On an error, those
    // found before the bad one remain in the vector.
    components.clear();
    if (path.empty()) return platform::ERROR_SUCCESS;
    if (path.front() == u'\\') return platform::ERROR_BAD_PATHNAME;
    if (path.back() == u'\\') path.remove_suffix(1);
    while (true) {
        const std::size_t cut = path.find(u'\\');
        const std::u16string_view component = path.substr(0, cut);
        if (component.empty()) return platform::ERROR_BAD_PATHNAME;
        components.push_back(component);
        if (cut == std::u16string_view::npos) return platform::ERROR_SUCCESS;
        path.remove_prefix(cut + 1);
    }
}

LSTATUS SplitPath(const char16_t* path, std::vector<std::u16string_view>& components) {
    return SplitPath(path == nullptr ? std::u16string_view() : std::u16string_view(path), components);
}

void State::ResetTree() {
    // Handles go first, because ReleaseSubtree frees only keys that no handle refers to.
    handles.CloseAll();
    for (std::size_t i = 0; i < kRootCount; ++i) {
        if (roots[i] != nullptr) ReleaseSubtree(*roots[i]);
        // Each root sits at the same index as its entry in kRoots, which RootFor and RootNamed
        // rely on.
        roots[i] = Key::Make(kRoots[i].name, nullptr);
    }
}

State::~State() {
    handles.CloseAll();
    for (Key* root : roots) ReleaseSubtree(*root);
}

Key* State::RootFor(HKEY key) const {
    for (std::size_t i = 0; i < kRootCount; ++i) {
        if (key == platform::PredefinedKey(kRoots[i].handleValue)) return roots[i];
    }
    return nullptr;
}

const RootInfo* RootInfoNamed(std::u16string_view name) {
    for (const RootInfo& root : kRoots) {
        if (CompareFolded(name, root.name) == 0 || CompareFolded(name, root.shortName) == 0) return &root;
    }
    return nullptr;
}

Key* State::RootNamed(std::u16string_view name) const {
    const RootInfo* root = RootInfoNamed(name);
    // RootInfoNamed points into kRoots, so the subtraction gives the index of the root.
    return root == nullptr ? nullptr : roots[root - kRoots.data()];
}

Key* State::Find(std::u16string_view fullPath) const {
    std::vector<std::u16string_view> components;
    if (SplitPath(fullPath, components) != platform::ERROR_SUCCESS || components.empty()) return nullptr;
    Key* key = RootNamed(components.front());
    for (std::size_t i = 1; key != nullptr && i < components.size(); ++i) key = key->FindChild(components[i]);
    return key;
}

Key* State::CreatePath(std::u16string_view fullPath) {
    std::vector<std::u16string_view> components;
    if (SplitPath(fullPath, components) != platform::ERROR_SUCCESS || components.empty()) return nullptr;
    // The root does not count as a level, so a root followed by 512 components is accepted.
    if (components.size() - 1 > kMaxDepth) return nullptr;
    Key* key = RootNamed(components.front());
    if (key == nullptr) return nullptr;
    // Every name is checked before the first key is made, so a refused path leaves nothing half
    // created.
    for (std::size_t i = 1; i < components.size(); ++i) {
        if (components[i].size() > kMaxKeyNameUnits) return nullptr;
    }
    for (std::size_t i = 1; i < components.size(); ++i) {
        Key* child = key->FindChild(components[i]);
        // Adds only after the search found nothing, as ChildIndex::Insert requires.
        key = child != nullptr ? child : &key->AddChild(components[i]);
    }
    return key;
}

// Built on the first call, which C++ makes thread-safe. State::lock is not taken here; that is
// left to the caller.
State& TheState() {
    static State state;
    return state;
}

}  // namespace host::registry
