// The ordered index of a key's children: a B+ tree of bounded nodes counted for positions.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/host/registry/registry_tree.h"

namespace host::registry {

// A node's header, followed by `capacity` slots: child addresses in a leaf (level 0), entries in an
// inner node. Every leaf below an inner node has kLeafSlots slots; only a root leaf is smaller.
struct ChildIndex::Node {
    std::uint32_t total;     // children in this subtree
    std::uint8_t count;      // slots in use
    std::uint8_t capacity;   // slots
    std::uint8_t level;      // 0 for a leaf
    std::uint8_t spare;
};

namespace {

using Node = ChildIndex::Node;

// 8 + 126 * 8 = 1016 bytes: a leaf and the heap's header fill a 1024-byte block.
constexpr std::uint8_t kLeafSlots = 126;
constexpr std::uint8_t kInnerSlots = 64;
constexpr std::uint8_t kFirstLeafSlots = 2;

struct Entry {
    Node* node;
    Key* first;         // the subtree's first child, compared with on the way down
    std::size_t total;  // children in the subtree
};

// Where an insertion or removal goes: behind the last child or at the first one (both found without
// comparing names on the way down), or anywhere.
enum class End { Back, Front, Inside };

Key** Children(Node* node) { return reinterpret_cast<Key**>(node + 1); }
Key* const* Children(const Node* node) { return reinterpret_cast<Key* const*>(node + 1); }
Entry* Entries(Node* node) { return reinterpret_cast<Entry*>(node + 1); }
const Entry* Entries(const Node* node) { return reinterpret_cast<const Entry*>(node + 1); }

Node* NewNode(std::uint8_t level, std::uint8_t capacity) {
    const std::size_t slot = level == 0 ? sizeof(Key*) : sizeof(Entry);
    void* block = ::operator new(sizeof(Node) + capacity * slot);
    return new (block) Node{0, 0, capacity, level, 0};
}

void FreeNodes(Node* node) {
    if (node->level != 0) {
        for (std::size_t i = 0; i < node->count; ++i) FreeNodes(Entries(node)[i].node);
    }
    ::operator delete(node);
}

Key* First(const Node* node) { return node->level == 0 ? Children(node)[0] : Entries(node)[0].first; }

Key* Last(const Node* node) {
    while (node->level != 0) node = Entries(node)[node->count - 1].node;
    return Children(node)[node->count - 1];
}

Entry EntryFor(Node* node) { return {node, First(node), node->total}; }

// The first slot of a leaf whose child does not sort before `name`.
std::size_t LeafLowerBound(const Node* leaf, std::u16string_view name) {
    const Key* const* children = Children(leaf);
    const auto found = std::partition_point(children, children + leaf->count,
                                            [&](const Key* child) { return CompareFolded(child->Name(), name) < 0; });
    return static_cast<std::size_t>(found - children);
}

// The entry of an inner node whose subtree would hold `name`: the last whose first child does not
// sort after it, or the first entry.
std::size_t SubtreeFor(const Node* inner, std::u16string_view name) {
    const Entry* entries = Entries(inner);
    const auto after = std::partition_point(entries + 1, entries + inner->count,
                                            [&](const Entry& entry) { return CompareFolded(entry.first->Name(), name) <= 0; });
    return static_cast<std::size_t>(after - entries) - 1;
}

std::size_t SlotFor(const Node* node, std::u16string_view name, End end) {
    if (end == End::Front) return 0;
    if (end == End::Back) return node->level == 0 ? node->count : node->count - 1u;
    return node->level == 0 ? LeafLowerBound(node, name) : SubtreeFor(node, name);
}

template <typename Slot>
void InsertSlot(Slot* slots, std::size_t count, std::size_t at, const Slot& slot) {
    std::memmove(static_cast<void*>(slots + at + 1), slots + at, (count - at) * sizeof(Slot));
    slots[at] = slot;
}

template <typename Slot>
void EraseSlot(Slot* slots, std::size_t count, std::size_t at) {
    std::memmove(static_cast<void*>(slots + at), slots + at + 1, (count - at - 1) * sizeof(Slot));
}

void Recount(Node* node) {
    if (node->level == 0) {
        node->total = node->count;
        return;
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < node->count; ++i) total += Entries(node)[i].total;
    node->total = static_cast<std::uint32_t>(total);
}

// Puts `slot` at `at` of the full `node` by moving part of it to a new right sibling, which it
// returns. At the back only the new slot moves on; at the front everything but the new slot does.
template <typename Slot>
Node* SplitInsert(Node* node, Slot* slots, std::size_t at, const Slot& slot, End end) {
    Node* right = NewNode(node->level, node->capacity);
    auto* rightSlots = reinterpret_cast<Slot*>(right + 1);
    const std::size_t count = node->count;
    if (end == End::Back && at == count) {
        rightSlots[0] = slot;
        right->count = 1;
    } else if (end == End::Front && at <= 1) {
        // A leaf takes the new child at 0 and keeps nothing else; an inner node keeps its first
        // subtree and passes the new one (at 1) on before all the others.
        std::size_t moved = 0;
        if (at == 1) rightSlots[moved++] = slot;
        std::memcpy(static_cast<void*>(rightSlots + moved), slots + at, (count - at) * sizeof(Slot));
        right->count = static_cast<std::uint8_t>(moved + count - at);
        if (at == 0) slots[0] = slot;
        node->count = 1;
    } else {
        const std::size_t half = count / 2;
        std::memcpy(static_cast<void*>(rightSlots), slots + half, (count - half) * sizeof(Slot));
        right->count = static_cast<std::uint8_t>(count - half);
        node->count = static_cast<std::uint8_t>(half);
        if (at <= half) {
            InsertSlot(slots, node->count, at, slot);
            ++node->count;
        } else {
            InsertSlot(rightSlots, right->count, at - half, slot);
            ++right->count;
        }
    }
    Recount(node);
    Recount(right);
    return right;
}

// Inserts `child` below `node`; returns the new right sibling when `node` had to split.
Node* InsertBelow(Node* node, Key* child, End end) {
    const std::size_t at = SlotFor(node, child->Name(), end);
    if (node->level == 0) {
        if (node->count < node->capacity) {
            InsertSlot(Children(node), node->count, at, child);
            ++node->count;
            ++node->total;
            return nullptr;
        }
        return SplitInsert(node, Children(node), at, child, end);
    }
    Entry& entry = Entries(node)[at];
    Node* split = InsertBelow(entry.node, child, end);
    entry.first = First(entry.node);
    entry.total = entry.node->total;
    ++node->total;
    if (split == nullptr) return nullptr;
    if (node->count < node->capacity) {
        InsertSlot(Entries(node), node->count, at + 1, EntryFor(split));
        ++node->count;
        return nullptr;
    }
    return SplitInsert(node, Entries(node), at + 1, EntryFor(split), end);
}

std::size_t SlotCount(const Node* node) { return node->level == 0 ? kLeafSlots : kInnerSlots; }

// Appends the slots of `right` to `left`, its left sibling, and frees `right`.
void Merge(Node* left, Node* right) {
    const std::size_t slot = left->level == 0 ? sizeof(Key*) : sizeof(Entry);
    std::memcpy(reinterpret_cast<char*>(left + 1) + left->count * slot, right + 1, right->count * slot);
    left->count = static_cast<std::uint8_t>(left->count + right->count);
    left->total += right->total;
    ::operator delete(right);
}

// Removes the child named `name` from below `node`. A subtree left empty goes; one left under a
// quarter full is merged with a neighbour when both fit in three quarters of a node.
void EraseBelow(Node* node, std::u16string_view name, End end) {
    const std::size_t at = end == End::Back ? node->count - 1u : SlotFor(node, name, end);
    --node->total;
    if (node->level == 0) {
        EraseSlot(Children(node), node->count, at);
        --node->count;
        return;
    }
    Entry* entries = Entries(node);
    Node* below = entries[at].node;
    EraseBelow(below, name, end);
    if (below->count == 0) {
        ::operator delete(below);
        EraseSlot(entries, node->count, at);
        --node->count;
        return;
    }
    entries[at].first = First(below);
    entries[at].total = below->total;
    const std::size_t slots = SlotCount(below);
    if (below->count >= slots / 4 || node->count < 2) return;
    const std::size_t left = at + 1 < node->count ? at : at - 1;
    if (entries[left].node->count + entries[left + 1].node->count > slots * 3 / 4) return;
    Merge(entries[left].node, entries[left + 1].node);
    entries[left].total = entries[left].node->total;
    EraseSlot(entries, node->count, left + 1);
    --node->count;
}

}  // namespace

std::size_t ChildIndex::Size() const { return root_ == nullptr ? 0 : root_->total; }

Key* ChildIndex::At(std::size_t index) const {
    const Node* node = root_;
    while (node->level != 0) {
        const Entry* entry = Entries(node);
        while (index >= entry->total) index -= (entry++)->total;
        node = entry->node;
    }
    return Children(node)[index];
}

Key* ChildIndex::Find(std::u16string_view name) const {
    if (root_ == nullptr) return nullptr;
    // Creating in order looks behind the last child, and removing in order takes the first: both are
    // answered by one comparison.
    Key* last = Last(root_);
    const int fromLast = CompareFolded(last->Name(), name);
    if (fromLast <= 0) return fromLast == 0 ? last : nullptr;
    Key* first = First(root_);
    const int fromFirst = CompareFolded(first->Name(), name);
    if (fromFirst >= 0) return fromFirst == 0 ? first : nullptr;
    const Node* node = root_;
    while (node->level != 0) node = Entries(node)[SubtreeFor(node, name)].node;
    const std::size_t at = LeafLowerBound(node, name);
    return at < node->count && CompareFolded(Children(node)[at]->Name(), name) == 0 ? Children(node)[at] : nullptr;
}

void ChildIndex::Insert(Key* child) {
    if (root_ == nullptr) root_ = NewNode(0, kFirstLeafSlots);
    if (root_->level == 0 && root_->count == root_->capacity && root_->capacity < kLeafSlots) {
        Node* grown = NewNode(0, static_cast<std::uint8_t>(std::min<std::size_t>(2u * root_->capacity, kLeafSlots)));
        std::memcpy(static_cast<void*>(Children(grown)), Children(root_), root_->count * sizeof(Key*));
        grown->count = root_->count;
        grown->total = root_->total;
        ::operator delete(root_);
        root_ = grown;
    }
    End end = End::Inside;
    if (root_->count == 0 || CompareFolded(child->Name(), Last(root_)->Name()) > 0) {
        end = End::Back;
    } else if (CompareFolded(child->Name(), First(root_)->Name()) < 0) {
        end = End::Front;
    }
    Node* split = InsertBelow(root_, child, end);
    if (split == nullptr) return;
    Node* top = NewNode(static_cast<std::uint8_t>(root_->level + 1), kInnerSlots);
    Entries(top)[0] = EntryFor(root_);
    Entries(top)[1] = EntryFor(split);
    top->count = 2;
    Recount(top);
    root_ = top;
}

void ChildIndex::Erase(std::u16string_view name) {
    End end = End::Inside;
    if (CompareFolded(First(root_)->Name(), name) == 0) {
        end = End::Front;
    } else if (CompareFolded(Last(root_)->Name(), name) == 0) {
        end = End::Back;
    }
    EraseBelow(root_, name, end);
    if (root_->count == 0) {
        ::operator delete(root_);
        root_ = nullptr;
    } else if (root_->level != 0 && root_->count == 1) {
        Node* only = Entries(root_)[0].node;
        ::operator delete(root_);
        root_ = only;
    }
}

void ChildIndex::Clear() {
    if (root_ != nullptr) FreeNodes(root_);
    root_ = nullptr;
}

void ChildIndex::VisitAll(const Node* node, void (*visit)(void*, Key*), void* context) {
    if (node == nullptr) return;
    if (node->level == 0) {
        for (std::size_t i = 0; i < node->count; ++i) visit(context, Children(node)[i]);
        return;
    }
    for (std::size_t i = 0; i < node->count; ++i) VisitAll(Entries(node)[i].node, visit, context);
}

}  // namespace host::registry
