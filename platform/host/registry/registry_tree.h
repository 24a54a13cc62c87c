// Private structures of the host registry: keys and values, the tree with its name rules, and the state.
//
// Every key keeps one ordered index of its children (sorted without regard to case, the order in which
// they are enumerated and looked up) and one list of its values (in the order they were first set).
// A key and its name are one heap block, and so are a value, its name and its data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/case_folding.h"
#include "platform/host/registry/registry_handles.h"
#include "platform/win_api.h"

namespace host::registry {

using platform::BYTE;
using platform::DWORD;
using platform::HKEY;
using platform::LSTATUS;
using platform::REGSAM;

inline constexpr std::size_t kMaxKeyNameUnits = 255;
inline constexpr std::size_t kMaxValueNameUnits = 16383;
inline constexpr std::size_t kMaxDepth = 512;  // levels below a root

// The registry compares and sorts names as the system does, each unit upcased with the system's
// table (case_folding.h).
inline char16_t FoldUnit(char16_t unit) { return case_folding::SystemUpcase(unit); }
std::u16string Folded(std::u16string_view name);
// Negative, zero or positive as `a` sorts before, with or after `b` once both are folded.
int CompareFolded(std::u16string_view a, std::u16string_view b);
// A hash of the folded name: names equal once folded hash alike.
inline std::uint64_t FoldedHash(std::u16string_view name) {
    std::uint64_t hash = 14695981039346656037u;
    for (const char16_t unit : name) hash = (hash ^ FoldUnit(unit)) * 1099511628211u;
    return hash ^ (hash >> 29);
}

// One value: type, name and data in one block, made by Make and freed by Free. The header is kept in
// 16-bit halves, so that it takes 10 bytes and a short value fits the smallest heap blocks.
class Value {
public:
    static Value* Make(std::u16string_view name, DWORD type, std::span<const BYTE> data);
    static void Free(Value* value);

    [[nodiscard]] std::u16string_view Name() const {
        return {reinterpret_cast<const char16_t*>(this + 1), nameUnits_};
    }
    [[nodiscard]] DWORD Type() const { return Joined(type_); }
    [[nodiscard]] std::span<const BYTE> Data() const {
        return {reinterpret_cast<const BYTE*>(Name().data() + nameUnits_), Joined(dataBytes_)};
    }

private:
    using Halves = std::uint16_t[2];
    static void Split(std::uint32_t number, Halves& halves) {
        halves[0] = static_cast<std::uint16_t>(number);
        halves[1] = static_cast<std::uint16_t>(number >> 16);
    }
    static std::uint32_t Joined(const Halves& halves) { return halves[0] | (static_cast<std::uint32_t>(halves[1]) << 16); }
    Value(DWORD type, std::size_t nameUnits, std::size_t dataBytes) : nameUnits_(static_cast<std::uint16_t>(nameUnits)) {
        Split(type, type_);
        Split(static_cast<std::uint32_t>(dataBytes), dataBytes_);
    }

    std::uint16_t nameUnits_;  // value names are at most 16,383 units
    Halves type_;
    Halves dataBytes_;
    // followed by the name's units, then the data's bytes
};
static_assert(sizeof(Value) == 10 && alignof(Value) == alignof(char16_t));

class Key;

// The children of one key, enumerated sorted by folded name: a B+ tree whose leaves hold up to 254
// children and whose inner nodes hold up to 64 subtrees with their first child and their count, so
// that finding, adding and removing a child and finding the child at a position take logarithmic or
// bounded time whatever the order of the names. Inner nodes keep the first eight folded units of each
// subtree's first name beside it, and a leaf keeps a 16-bit hash of each child's name in the unused top
// bits of its address, so that the way down and the search in a leaf seldom read a key block. A leaf
// takes a new child at its end and is sorted only when its order is needed (to enumerate, split or
// find its first child). A key with few children has one leaf that grows as they come. A node filled
// at the very end (or front) of the order splits off just the new entry, so that names created in order
// (or in reverse order) fill every node.
class ChildIndex {
public:
    struct Node;

    ChildIndex() = default;
    ChildIndex(const ChildIndex&) = delete;
    ChildIndex& operator=(const ChildIndex&) = delete;
    ~ChildIndex() { Clear(); }

    [[nodiscard]] std::size_t Size() const;
    [[nodiscard]] Key* At(std::size_t index) const;  // index < Size()
    [[nodiscard]] Key* Find(std::u16string_view name) const;
    void Insert(Key* child);  // no child of the same folded name is there
    void Erase(Key* child);   // `child` is there
    void Clear();             // forgets every child without freeing it
    // Calls `visit` with every child in order.
    template <typename Visit>
    void ForEach(Visit&& visit) const {
        using Callable = std::remove_reference_t<Visit>;
        Callable& callable = visit;
        VisitAll(root_, [](void* context, Key* child) { (*static_cast<Callable*>(context))(child); },
                 const_cast<void*>(static_cast<const void*>(&callable)));
    }

private:
    static void VisitAll(const Node* node, void (*visit)(void*, Key*), void* context);

    Node* root_ = nullptr;
};

// The values of one key in the order they were first set: one block holding the count and the values'
// addresses, made by Make, grown by Set and freed (values included) by Free. Up to a handful of values
// a scan finds a name and a removal closes the gap. Past that an index finds a name by its folded
// hash, and a removal leaves an empty slot, counted out of positions by a tree of sums; the slots are
// closed up once they outnumber the values. Setting, finding and removing a value then take bounded or
// logarithmic time whatever the order of names.
class ValueList {
public:
    static ValueList* Make();
    static void Free(ValueList* list);

    [[nodiscard]] std::size_t Size() const;
    [[nodiscard]] const Value* At(std::size_t index) const;  // index < Size()
    [[nodiscard]] const Value* Find(std::u16string_view name) const;
    // Sets or adds a value; `list` moves when its block has to grow.
    static void Set(ValueList*& list, std::u16string_view name, DWORD type, std::span<const BYTE> data);
    // Removes the value of that name and gives true, or gives false; `list` may move, and is null once
    // it holds no value.
    static bool Erase(ValueList*& list, std::u16string_view name);

private:
    struct Index;
    static constexpr std::size_t kScanLimit = 8;
    static ValueList* WithCapacity(std::size_t capacity);
    [[nodiscard]] Value** Items() { return reinterpret_cast<Value**>(this + 1); }
    [[nodiscard]] Value* const* Items() const { return reinterpret_cast<Value* const*>(this + 1); }
    [[nodiscard]] std::size_t SlotOf(std::u16string_view name) const;  // count_ when absent
    // Moves the values to a block of `capacity` slots without gaps, with an index past kScanLimit.
    static void Rebuild(ValueList*& list, std::size_t capacity);

    std::uint32_t count_ = 0;  // slots in use, empty ones included
    std::uint32_t capacity_ = 0;
    Index* index_ = nullptr;  // null up to kScanLimit values
    // followed by `capacity_` value addresses, null where a value was removed
};

// One key: its links, flags and name in one block, made by Make and freed by Free. Children and values
// are allocated on first use: most keys of a big tree are leaves.
class Key {
public:
    static Key* Make(std::u16string_view name, Key* parent);
    static void Free(Key* key);
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { ValueList::Free(values); }

    [[nodiscard]] std::u16string_view Name() const { return {reinterpret_cast<const char16_t*>(this + 1), nameUnits_}; }
    [[nodiscard]] std::size_t ChildCount() const { return children.Size(); }
    [[nodiscard]] std::size_t ValueCount() const { return values ? values->Size() : 0; }
    template <typename Visit>
    void ForEachChild(Visit&& visit) const {
        children.ForEach(visit);
    }
    [[nodiscard]] Key* FindChild(std::u16string_view name) const { return children.Find(name); }
    [[nodiscard]] Key* ChildAt(std::size_t index) const { return index < ChildCount() ? children.At(index) : nullptr; }
    Key& AddChild(std::u16string_view name);
    // Detaches `child` and everything below it; every detached key reads as deleted and is freed once
    // no handle refers to it.
    void RemoveChild(Key& child);

    [[nodiscard]] const Value* FindValue(std::u16string_view name) const;
    [[nodiscard]] const Value* ValueAt(std::size_t index) const { return index < ValueCount() ? values->At(index) : nullptr; }
    // Keeps the existing name's case and position when the value is already there.
    void SetValue(std::u16string_view name, DWORD type, std::span<const BYTE> data);
    bool DeleteValue(std::u16string_view name);

    // "HKEY_LOCAL_MACHINE\SYSTEM\..." for a live key, empty for a deleted one.
    [[nodiscard]] std::u16string Path() const;

    Key* parent = nullptr;  // null for roots and for deleted keys
    ChildIndex children;
    ValueList* values = nullptr;
    std::uint32_t handles = 0;  // open handles that refer to this key
    std::uint16_t depth = 0;    // 0 for a root
    bool deleted = false;
    bool denyWrites = false;  // inherited by keys created below

private:
    explicit Key(std::size_t nameUnits) : nameUnits_(static_cast<std::uint16_t>(nameUnits)) {}

    std::uint16_t nameUnits_;
    // followed by the name's units
};

// Marks `top` and everything below it deleted and frees what no handle refers to, without recursion
// (the depth of the tree does not matter). `top` must already be detached from its parent.
void ReleaseSubtree(Key& top);

struct RootInfo {
    std::uint32_t handleValue;
    std::u16string_view name;
    std::u16string_view shortName;
};
// The roots the host registry models, in the order exports list them: every predefined root but
// HKEY_PERFORMANCE_DATA and HKEY_DYN_DATA, which are invalid handles here.
inline constexpr bool IsModelledRoot(std::uint32_t value) { return value != 0x80000004u && value != 0x80000006u; }
inline constexpr std::size_t kRootCount = 5;
inline constexpr std::array<RootInfo, kRootCount> kRoots = [] {
    std::array<RootInfo, kRootCount> roots{};
    std::size_t count = 0;
    for (const platform::RootKeyName& root : platform::kRootKeyNames) {
        if (IsModelledRoot(root.value)) roots.at(count++) = {root.value, root.name, root.shortName};
    }
    return roots;
}();
// The root with this full or short name (any case), or null.
const RootInfo* RootInfoNamed(std::u16string_view name);

// Splits a subkey path at backslashes. A leading backslash is ERROR_BAD_PATHNAME, as is an empty inner
// component; one trailing backslash is ignored. Null and empty paths give no components.
LSTATUS SplitPath(const char16_t* path, std::vector<std::u16string_view>& components);
LSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string_view>& components);

// Everything the host registry holds, behind one lock.
struct State {
    std::recursive_mutex lock;
    Key* roots[kRootCount] = {};
    HandleTable handles;
    std::uint64_t callCount = 0;
    std::function<LSTATUS(const RegistryCall&)> faultHook;
    std::function<void(const RegistryCall&, LSTATUS)> traceHook;

    State() { ResetTree(); }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
    // Closes every handle and replaces the roots by empty ones.
    void ResetTree();
    Key* RootFor(HKEY key) const;                          // null when `key` is not a modelled root
    Key* RootNamed(std::u16string_view name) const;        // full or short name, any case
    // Walks a full path ("HKEY_LOCAL_MACHINE\A\B"); null when any part is missing.
    Key* Find(std::u16string_view fullPath) const;
    // Creates what is missing of a full path, ignoring protection; null when the path is not valid.
    Key* CreatePath(std::u16string_view fullPath);
};

State& TheState();

}  // namespace host::registry
