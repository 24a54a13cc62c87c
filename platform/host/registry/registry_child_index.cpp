// The ordered index of a key's children: a B+ tree of bounded nodes counted for positions.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/host/registry/registry_tree.h"

namespace host::registry {

// A node's header, followed by `capacity` slots: tagged child addresses in a leaf (level 0), entries
// in an inner node. Every leaf below an inner node has kLeafSlots slots; only a root leaf is smaller.
struct ChildIndex::Node {
    std::uint32_t total;     // children in this subtree
    std::uint8_t count;      // slots in use
    std::uint8_t capacity;   // slots
    std::uint8_t level;      // 0 for a leaf
    std::uint8_t sorted;     // a leaf's slots are in order; always 1 for an inner node
};

namespace {

using Node = ChildIndex::Node;

// 8 + 254 * 8 = 2040 bytes: a leaf and the heap's header fill a 2048-byte block.
constexpr std::uint8_t kLeafSlots = 254;
constexpr std::uint8_t kInnerSlots = 64;
constexpr std::uint8_t kFirstLeafSlots = 2;

// A child's address with a hash of its folded name in the top 16 bits, which user-space addresses
// leave clear.
using Slot = std::uint64_t;
constexpr int kTagShift = 48;
constexpr Slot kAddressBits = (Slot{1} << kTagShift) - 1;

std::uint16_t TagOf(std::u16string_view name) { return static_cast<std::uint16_t>(FoldedHash(name) >> 48); }
Key* KeyOf(Slot slot) { return reinterpret_cast<Key*>(static_cast<std::uintptr_t>(slot & kAddressBits)); }

Slot Tagged(Key* key) {
    const auto address = static_cast<Slot>(reinterpret_cast<std::uintptr_t>(key));
    if ((address & ~kAddressBits) != 0) std::abort();  // a heap this index cannot tag
    return address | (static_cast<Slot>(TagOf(key->Name())) << kTagShift);
}

// The first eight folded units of a name, one byte each, most significant first, so that comparing two
// prefixes orders names as CompareFolded does wherever the prefixes differ. A unit from 0x80 on is
// 0x80 and ends the prefix; equal prefixes say nothing.
std::uint64_t PrefixOf(std::u16string_view name) {
    std::uint64_t prefix = 0;
    std::size_t i = 0;
    for (; i < 8 && i < name.size(); ++i) {
        const char16_t unit = FoldUnit(name[i]);
        prefix = (prefix << 8) | (unit < 0x80 ? unit : 0x80u);
        if (unit >= 0x80) {
            ++i;
            break;
        }
    }
    return i == 8 ? prefix : prefix << (8 * (8 - i));
}

struct Entry {
    Node* node;
    Key* first;             // the subtree's first child
    std::uint64_t prefix;   // PrefixOf(first's name)
    std::size_t total;      // children in the subtree
};

// A name with its prefix and tag, worked out once per call.
struct Sought {
    explicit Sought(std::u16string_view name) : name(name), prefix(PrefixOf(name)) {}
    std::u16string_view name;
    std::uint64_t prefix;
};

// Negative, zero or positive as the entry's first child sorts before, with or after the name.
int Compare(const Entry& entry, const Sought& sought) {
    if (entry.prefix != sought.prefix) return entry.prefix < sought.prefix ? -1 : 1;
    return CompareFolded(entry.first->Name(), sought.name);
}

// Where an insertion goes: behind the last child, before the first one, or anywhere.
enum class End { Back, Front, Inside };

Slot* Slots(Node* node) { return reinterpret_cast<Slot*>(node + 1); }
const Slot* Slots(const Node* node) { return reinterpret_cast<const Slot*>(node + 1); }
Entry* Entries(Node* node) { return reinterpret_cast<Entry*>(node + 1); }
const Entry* Entries(const Node* node) { return reinterpret_cast<const Entry*>(node + 1); }

Node* NewNode(std::uint8_t level, std::uint8_t capacity) {
    const std::size_t slot = level == 0 ? sizeof(Slot) : sizeof(Entry);
    void* block = ::operator new(sizeof(Node) + capacity * slot);
    return new (block) Node{0, 0, capacity, level, 1};
}

void FreeNodes(Node* node) {
    if (node->level != 0) {
        for (std::size_t i = 0; i < node->count; ++i) FreeNodes(Entries(node)[i].node);
    }
    ::operator delete(node);
}

// Puts a leaf's children in order. The tree is logically unchanged, so const callers may sort.
void Sort(const Node* leaf) {
    if (leaf->sorted != 0) return;
    auto* node = const_cast<Node*>(leaf);
    std::sort(Slots(node), Slots(node) + node->count,
              [](Slot a, Slot b) { return CompareFolded(KeyOf(a)->Name(), KeyOf(b)->Name()) < 0; });
    node->sorted = 1;
}

Key* First(const Node* node) {
    if (node->level != 0) return Entries(node)[0].first;
    Sort(node);
    return KeyOf(Slots(node)[0]);
}

Entry EntryFor(Node* node) {
    Key* first = First(node);
    return {node, first, PrefixOf(first->Name()), node->total};
}

// The first slot of a sorted leaf whose child does not sort before `name`.
std::size_t LeafLowerBound(const Node* leaf, std::u16string_view name) {
    const Slot* slots = Slots(leaf);
    const Slot* found = std::partition_point(slots, slots + leaf->count,
                                             [&](Slot slot) { return CompareFolded(KeyOf(slot)->Name(), name) < 0; });
    return static_cast<std::size_t>(found - slots);
}

// The entry of an inner node whose subtree would hold the name: the last whose first child does not
// sort after it, or the first entry.
std::size_t SubtreeFor(const Node* inner, const Sought& sought) {
    const Entry* entries = Entries(inner);
    const Entry* after = std::partition_point(entries + 1, entries + inner->count,
                                              [&](const Entry& entry) { return Compare(entry, sought) <= 0; });
    return static_cast<std::size_t>(after - entries) - 1;
}

// The leaf whose children would hold the name, and whether the way down ran along the tree's last
// (rightmost) or first (leftmost) entries at every level.
struct Descent {
    const Node* leaf = nullptr;
    bool rightmost = true;
    bool leftmost = true;
};

Descent DescendTo(const Node* root, const Sought& sought) {
    Descent way{root};
    while (way.leaf->level != 0) {
        const std::size_t at = SubtreeFor(way.leaf, sought);
        way.rightmost = way.rightmost && at + 1 == way.leaf->count;
        way.leftmost = way.leftmost && at == 0;
        way.leaf = Entries(way.leaf)[at].node;
    }
    return way;
}

template <typename Item>
void InsertItem(Item* items, std::size_t count, std::size_t at, const Item& item) {
    std::memmove(static_cast<void*>(items + at + 1), items + at, (count - at) * sizeof(Item));
    items[at] = item;
}

template <typename Item>
void EraseItem(Item* items, std::size_t count, std::size_t at) {
    std::memmove(static_cast<void*>(items + at), items + at + 1, (count - at - 1) * sizeof(Item));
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

// Puts `item` at `at` of the full, sorted `node` by moving part of it to a new right sibling, which it
// returns. At the back only the new item moves on; at the front everything but the new item does.
template <typename Item>
Node* SplitInsert(Node* node, Item* items, std::size_t at, const Item& item, End end) {
    Node* right = NewNode(node->level, node->capacity);
    auto* rightItems = reinterpret_cast<Item*>(right + 1);
    const std::size_t count = node->count;
    if (end == End::Back && at == count) {
        rightItems[0] = item;
        right->count = 1;
    } else if (end == End::Front && at <= 1) {
        // A leaf takes the new child at 0 and keeps nothing else; an inner node keeps its first
        // subtree and passes the new one (at 1) on before all the others.
        std::size_t moved = 0;
        if (at == 1) rightItems[moved++] = item;
        std::memcpy(static_cast<void*>(rightItems + moved), items + at, (count - at) * sizeof(Item));
        right->count = static_cast<std::uint8_t>(moved + count - at);
        if (at == 0) items[0] = item;
        node->count = 1;
    } else {
        const std::size_t half = count / 2;
        std::memcpy(static_cast<void*>(rightItems), items + half, (count - half) * sizeof(Item));
        right->count = static_cast<std::uint8_t>(count - half);
        node->count = static_cast<std::uint8_t>(half);
        if (at <= half) {
            InsertItem(items, node->count, at, item);
            ++node->count;
        } else {
            InsertItem(rightItems, right->count, at - half, item);
            ++right->count;
        }
    }
    Recount(node);
    Recount(right);
    return right;
}

// Inserts `child` below `node`; returns the new right sibling when `node` had to split.
Node* InsertBelow(Node* node, Key* child, const Sought& sought, End end) {
    if (node->level == 0) {
        if (node->count < node->capacity) {
            if (end == End::Front) {
                InsertItem(Slots(node), node->count, 0, Tagged(child));
            } else {
                Slots(node)[node->count] = Tagged(child);
                if (end == End::Inside && node->count != 0) node->sorted = 0;
            }
            ++node->count;
            ++node->total;
            return nullptr;
        }
        Sort(node);
        const std::size_t at = end == End::Back ? node->count : end == End::Front ? 0 : LeafLowerBound(node, sought.name);
        return SplitInsert(node, Slots(node), at, Tagged(child), end);
    }
    const std::size_t at = end == End::Back ? node->count - 1u : end == End::Front ? 0 : SubtreeFor(node, sought);
    Entry& entry = Entries(node)[at];
    Node* split = InsertBelow(entry.node, child, sought, end);
    // Only an insertion at the front changes a first child: elsewhere the name sorts after it.
    if (end == End::Front) {
        entry.first = child;
        entry.prefix = sought.prefix;
    }
    entry.total = entry.node->total;
    ++node->total;
    if (split == nullptr) return nullptr;
    if (node->count < node->capacity) {
        InsertItem(Entries(node), node->count, at + 1, EntryFor(split));
        ++node->count;
        return nullptr;
    }
    return SplitInsert(node, Entries(node), at + 1, EntryFor(split), end);
}

std::size_t SlotCount(const Node* node) { return node->level == 0 ? kLeafSlots : kInnerSlots; }

// Appends the slots of `right` to `left`, its left sibling, and frees `right`.
void Merge(Node* left, Node* right) {
    const std::size_t slot = left->level == 0 ? sizeof(Slot) : sizeof(Entry);
    std::memcpy(reinterpret_cast<char*>(left + 1) + left->count * slot, right + 1, right->count * slot);
    left->count = static_cast<std::uint8_t>(left->count + right->count);
    left->total += right->total;
    left->sorted = static_cast<std::uint8_t>(left->sorted & right->sorted);
    ::operator delete(right);
}

// Removes `child` from below `node`. A subtree left empty goes; one left under a quarter full is
// merged with a neighbour when both fit in three quarters of a node.
void EraseBelow(Node* node, Key* child, const Sought& sought) {
    --node->total;
    if (node->level == 0) {
        Slot* slots = Slots(node);
        std::size_t at = 0;
        while (KeyOf(slots[at]) != child) ++at;
        EraseItem(slots, node->count, at);
        --node->count;
        return;
    }
    Entry* entries = Entries(node);
    const std::size_t at = SubtreeFor(node, sought);
    Node* below = entries[at].node;
    EraseBelow(below, child, sought);
    if (below->count == 0) {
        ::operator delete(below);
        EraseItem(entries, node->count, at);
        --node->count;
        return;
    }
    if (entries[at].first == child) entries[at] = EntryFor(below);
    entries[at].total = below->total;
    const std::size_t slots = SlotCount(below);
    if (below->count >= slots / 4 || node->count < 2) return;
    const std::size_t left = at + 1 < node->count ? at : at - 1;
    if (entries[left].node->count + entries[left + 1].node->count > slots * 3 / 4) return;
    Merge(entries[left].node, entries[left + 1].node);
    entries[left].total = entries[left].node->total;
    EraseItem(entries, node->count, left + 1);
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
    Sort(node);
    return KeyOf(Slots(node)[index]);
}

Key* ChildIndex::Find(std::u16string_view name) const {
    if (root_ == nullptr) return nullptr;
    const Sought sought(name);
    const Descent way = DescendTo(root_, sought);
    const Node* leaf = way.leaf;
    const bool rightmost = way.rightmost;
    const bool leftmost = way.leftmost;
    // Creating in order looks behind the last child, and removing in order takes the first: on the
    // tree's edge, in a leaf in order, one comparison answers.
    if (leaf->sorted != 0 && (rightmost || leftmost)) {
        if (rightmost) {
            Key* last = KeyOf(Slots(leaf)[leaf->count - 1]);
            const int order = CompareFolded(last->Name(), name);
            if (order <= 0) return order == 0 ? last : nullptr;
        }
        if (leftmost) {
            Key* first = KeyOf(Slots(leaf)[0]);
            const int order = CompareFolded(first->Name(), name);
            if (order >= 0) return order == 0 ? first : nullptr;
        }
    }
    const Slot tag = TagOf(name);
    const Slot* slots = Slots(leaf);
    // Eight tags at a time without a branch each, for the compiler's vector compares.
    for (std::size_t block = 0; block < leaf->count; block += 8) {
        const std::size_t end = std::min<std::size_t>(block + 8, leaf->count);
        unsigned matches = 0;
        for (std::size_t i = block; i < end; ++i) matches |= static_cast<unsigned>((slots[i] >> kTagShift) == tag) << (i - block);
        for (; matches != 0; matches &= matches - 1) {
            Key* child = KeyOf(slots[block + static_cast<std::size_t>(std::countr_zero(matches))]);
            const std::u16string_view childName = child->Name();
            if (childName.size() == name.size() && CompareFolded(childName, name) == 0) return child;
        }
    }
    return nullptr;
}

void ChildIndex::Insert(Key* child) {
    if (root_ == nullptr) root_ = NewNode(0, kFirstLeafSlots);
    if (root_->level == 0 && root_->count == root_->capacity && root_->capacity < kLeafSlots) {
        Node* grown = NewNode(0, static_cast<std::uint8_t>(std::min<std::size_t>(2u * root_->capacity, kLeafSlots)));
        std::memcpy(static_cast<void*>(Slots(grown)), Slots(root_), root_->count * sizeof(Slot));
        grown->count = root_->count;
        grown->total = root_->total;
        grown->sorted = root_->sorted;
        ::operator delete(root_);
        root_ = grown;
    }
    const Sought sought(child->Name());
    // Names created in order come behind the last child, and in reverse order before the first. The
    // way down is the same as for any name; only the leaf it reaches is read to tell, and only when
    // the way ran along the tree's edge.
    End end = End::Inside;
    const Descent way = DescendTo(root_, sought);
    const Node* leaf = way.leaf;
    const bool rightmost = way.rightmost;
    const bool leftmost = way.leftmost;
    if (leaf->count == 0) {
        end = End::Back;
    } else if (rightmost && leaf->sorted != 0 && CompareFolded(sought.name, KeyOf(Slots(leaf)[leaf->count - 1])->Name()) > 0) {
        end = End::Back;
    } else if (leftmost && (root_->level != 0 ? Compare(Entries(root_)[0], sought) > 0
                                              : leaf->sorted != 0 && CompareFolded(sought.name, KeyOf(Slots(leaf)[0])->Name()) < 0)) {
        end = End::Front;
    }
    Node* split = InsertBelow(root_, child, sought, end);
    if (split == nullptr) return;
    Node* top = NewNode(static_cast<std::uint8_t>(root_->level + 1), kInnerSlots);
    Entries(top)[0] = EntryFor(root_);
    Entries(top)[1] = EntryFor(split);
    top->count = 2;
    Recount(top);
    root_ = top;
}

void ChildIndex::Erase(Key* child) {
    const Sought sought(child->Name());
    EraseBelow(root_, child, sought);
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
        Sort(node);
        for (std::size_t i = 0; i < node->count; ++i) visit(context, KeyOf(Slots(node)[i]));
        return;
    }
    for (std::size_t i = 0; i < node->count; ++i) VisitAll(Entries(node)[i].node, visit, context);
}

}  // namespace host::registry
