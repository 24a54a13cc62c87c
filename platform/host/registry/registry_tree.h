// Private structures of the host registry: keys and values, the tree with its name rules, and the state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/host/host_control.h"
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

// Upper-case folding used for every name comparison, hash and sort order of the registry: ASCII and
// Latin-1 letters fold to their capitals, everything else stays as it is.
char16_t FoldUnit(char16_t unit);
std::u16string Folded(std::u16string_view name);

struct Value {
    std::u16string name;
    std::u16string folded;
    DWORD type = platform::REG_NONE;
    std::vector<BYTE> data;
};

// Remembers the last position asked for, so that walking indexes 0, 1, 2, ... (or asking index 0 again
// and again while the front is removed) costs O(1) per step on a node-based container.
template <typename Container>
class EnumerationCursor {
public:
    using Iterator = typename Container::iterator;

    // Precondition: index < items.size().
    Iterator At(Container& items, std::size_t index) {
        if (!valid_ || index < index_) {
            position_ = items.begin();
            index_ = 0;
            valid_ = true;
        }
        for (; index_ < index; ++index_) ++position_;
        return position_;
    }
    void Invalidate() { valid_ = false; }

private:
    Iterator position_{};
    std::size_t index_ = 0;
    bool valid_ = false;
};

struct Key;
using KeyPtr = std::shared_ptr<Key>;

struct FoldedViewHash {
    std::size_t operator()(std::u16string_view text) const { return std::hash<std::u16string_view>{}(text); }
};
struct KeyOrder {
    bool operator()(const Key* a, const Key* b) const;
};

using OrderedChildren = std::set<Key*, KeyOrder>;

struct Children {
    // The map's keys view each child's own `folded` string, which never changes while it is a child.
    std::unordered_map<std::u16string_view, KeyPtr, FoldedViewHash> byName;
    OrderedChildren ordered;
    EnumerationCursor<OrderedChildren> cursor;
};

struct Values {
    std::list<Value> ordered;  // in the order they were first set
    std::unordered_map<std::u16string_view, std::list<Value>::iterator, FoldedViewHash> byName;
    EnumerationCursor<std::list<Value>> cursor;
};

// One key. Children and values are allocated on first use: most keys of a big tree are leaves.
struct Key {
    std::u16string name;
    std::u16string folded;
    Key* parent = nullptr;  // null for roots and for deleted keys
    std::size_t depth = 0;  // 0 for a root
    bool deleted = false;
    bool denyWrites = false;  // inherited by keys created below
    std::unique_ptr<Children> children;
    std::unique_ptr<Values> values;
    OrderedChildren::iterator orderedPosition{};  // this key's place in its parent's ordered set

    std::size_t ChildCount() const { return children ? children->ordered.size() : 0; }
    std::size_t ValueCount() const { return values ? values->ordered.size() : 0; }
    Key* FindChild(std::u16string_view name) const;
    Key* ChildAt(std::size_t index);  // sorted by folded name
    Key& AddChild(std::u16string_view name);
    // Detaches `child` and everything below it; every detached key reads as deleted.
    void RemoveChild(Key& child);

    const Value* FindValue(std::u16string_view name) const;
    const Value* ValueAt(std::size_t index);
    // Keeps the existing name's case and position when the value is already there.
    void SetValue(std::u16string_view name, DWORD type, std::vector<BYTE> data);
    bool DeleteValue(std::u16string_view name);

    // "HKEY_LOCAL_MACHINE\SYSTEM\..." for a live key, empty for a deleted one.
    std::u16string Path() const;
};

struct RootInfo {
    std::uint32_t handleValue;
    std::u16string_view name;
    std::u16string_view shortName;
};
// The roots the host registry models, in the order exports list them. HKEY_PERFORMANCE_DATA and
// HKEY_DYN_DATA are not modelled: they are invalid handles here.
inline constexpr RootInfo kRoots[] = {
    {0x80000000u, u"HKEY_CLASSES_ROOT", u"HKCR"},   {0x80000001u, u"HKEY_CURRENT_USER", u"HKCU"},
    {0x80000002u, u"HKEY_LOCAL_MACHINE", u"HKLM"},  {0x80000003u, u"HKEY_USERS", u"HKU"},
    {0x80000005u, u"HKEY_CURRENT_CONFIG", u"HKCC"},
};
inline constexpr std::size_t kRootCount = sizeof(kRoots) / sizeof(kRoots[0]);
// The root with this full or short name (any case), or null.
const RootInfo* RootInfoNamed(std::u16string_view name);

// Splits a subkey path at backslashes. A leading backslash is ERROR_BAD_PATHNAME, as is an empty inner
// component; one trailing backslash is ignored. Null and empty paths give no components.
LSTATUS SplitPath(const char16_t* path, std::vector<std::u16string_view>& components);
LSTATUS SplitPath(std::u16string_view path, std::vector<std::u16string_view>& components);

struct OpenHandle {
    KeyPtr key;
    REGSAM access = 0;
};

// Everything the host registry holds, behind one lock.
struct State {
    std::recursive_mutex lock;
    KeyPtr roots[kRootCount];
    std::unordered_map<std::uintptr_t, OpenHandle> handles;
    std::uintptr_t nextHandle = 0x10000;  // never restarts, so a stale handle never names a new key
    std::uint64_t callCount = 0;
    std::function<LSTATUS(const RegistryCall&)> faultHook;
    std::function<void(const RegistryCall&, LSTATUS)> traceHook;

    State() { ResetTree(); }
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
