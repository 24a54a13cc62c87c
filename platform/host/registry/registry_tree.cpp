// The host registry's tree: keys, values, their ordered indexes, name folding, path splitting and the roots.
#include "platform/host/registry/registry_tree.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace host::registry {

char16_t FoldUnit(char16_t unit) {
    if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - 0x20);
    if (unit < 0xE0) return unit;
    if (unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 0x20);  // Latin-1 small letters
    if (unit == 0xFF) return 0x178;
    return unit;
}

std::u16string Folded(std::u16string_view name) {
    std::u16string result(name);
    for (char16_t& unit : result) unit = FoldUnit(unit);
    return result;
}

int CompareFolded(std::u16string_view a, std::u16string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        const char16_t foldedA = FoldUnit(a[i]);
        const char16_t foldedB = FoldUnit(b[i]);
        if (foldedA != foldedB) return foldedA < foldedB ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// ---- Values ----

Value* Value::Make(std::u16string_view name, DWORD type, std::span<const BYTE> data) {
    void* block = ::operator new(sizeof(Value) + name.size() * sizeof(char16_t) + data.size());
    auto* value = new (block) Value(type, name.size(), data.size());
    auto* units = reinterpret_cast<char16_t*>(value + 1);
    std::copy(name.begin(), name.end(), units);
    if (!data.empty()) std::memcpy(units + name.size(), data.data(), data.size());
    return value;
}

void Value::Free(Value* value) {
    value->~Value();
    ::operator delete(value);
}

ValueList* ValueList::WithCapacity(std::size_t capacity) {
    void* block = ::operator new(sizeof(ValueList) + capacity * sizeof(Value*));
    auto* list = new (block) ValueList();
    list->capacity_ = static_cast<std::uint32_t>(capacity);
    return list;
}

ValueList* ValueList::Make() { return WithCapacity(1); }

void ValueList::Free(ValueList* list) {
    if (list == nullptr) return;
    for (std::size_t i = 0; i < list->count_; ++i) Value::Free(list->Items()[i]);
    delete list->sorted_;
    list->~ValueList();
    ::operator delete(list);
}

std::size_t ValueList::SortedLowerBound(std::u16string_view name) const {
    const auto found = std::lower_bound(sorted_->begin(), sorted_->end(), name, [this](std::uint32_t position, std::u16string_view wanted) {
        return CompareFolded(Items()[position]->Name(), wanted) < 0;
    });
    return static_cast<std::size_t>(found - sorted_->begin());
}

std::size_t ValueList::Find(std::u16string_view name) const {
    if (sorted_ == nullptr) {
        for (std::size_t i = 0; i < count_; ++i) {
            const std::u16string_view stored = Items()[i]->Name();
            if (stored.size() == name.size() && CompareFolded(stored, name) == 0) return i;
        }
        return count_;
    }
    const std::size_t at = SortedLowerBound(name);
    if (at < sorted_->size() && CompareFolded(Items()[(*sorted_)[at]]->Name(), name) == 0) return (*sorted_)[at];
    return count_;
}

void ValueList::RebuildSorted() {
    if (sorted_ == nullptr) sorted_ = new std::vector<std::uint32_t>();
    sorted_->resize(count_);
    for (std::uint32_t i = 0; i < count_; ++i) (*sorted_)[i] = i;
    std::sort(sorted_->begin(), sorted_->end(), [this](std::uint32_t a, std::uint32_t b) {
        return CompareFolded(Items()[a]->Name(), Items()[b]->Name()) < 0;
    });
}

void ValueList::Set(ValueList*& list, std::u16string_view name, DWORD type, std::span<const BYTE> data) {
    const std::size_t at = list->Find(name);
    if (at != list->count_) {
        Value*& slot = list->Items()[at];
        Value* replaced = Value::Make(slot->Name(), type, data);
        Value::Free(slot);
        slot = replaced;
        return;
    }
    Value* added = Value::Make(name, type, data);
    if (list->count_ == list->capacity_) {
        ValueList* grown = WithCapacity(2 * static_cast<std::size_t>(list->capacity_));
        std::copy_n(list->Items(), list->count_, grown->Items());
        grown->count_ = list->count_;
        grown->sorted_ = list->sorted_;
        list->~ValueList();
        ::operator delete(list);
        list = grown;
    }
    const auto position = list->count_;
    list->Items()[position] = added;
    ++list->count_;
    if (list->sorted_ != nullptr) {
        list->sorted_->insert(list->sorted_->begin() + static_cast<std::ptrdiff_t>(list->SortedLowerBound(name)), position);
    } else if (list->count_ > kScanLimit) {
        list->RebuildSorted();
    }
}

void ValueList::Erase(std::size_t index) {
    Value** items = Items();
    Value::Free(items[index]);
    std::copy(items + index + 1, items + count_, items + index);
    --count_;
    if (sorted_ == nullptr) return;
    if (count_ <= kScanLimit) {
        delete sorted_;
        sorted_ = nullptr;
        return;
    }
    std::erase(*sorted_, static_cast<std::uint32_t>(index));
    for (std::uint32_t& position : *sorted_) {
        if (position > index) --position;
    }
}

// ---- The ordered index of children ----

std::size_t ChildIndex::LowerBound(std::u16string_view name, bool& found) const {
    const std::span<Key* const> all = All();
    found = false;
    if (all.empty()) return 0;
    // Creating in order appends behind the last child, and removing in order takes the first: both
    // are answered before the search.
    const int last = CompareFolded(all.back()->Name(), name);
    if (last <= 0) {
        found = last == 0;
        return found ? all.size() - 1 : all.size();
    }
    const int front = CompareFolded(all.front()->Name(), name);
    if (front >= 0) {
        found = front == 0;
        return 0;
    }
    std::size_t low = 1;
    std::size_t high = all.size() - 1;  // all[high] sorts after `name`
    while (low < high) {
        const std::size_t middle = low + (high - low) / 2;
        const int order = CompareFolded(all[middle]->Name(), name);
        if (order == 0) {
            found = true;
            return middle;
        }
        if (order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low;
}

void ChildIndex::Insert(std::size_t index, Key* child) {
    const std::size_t size = Size();
    if (index == size) {
        slots_.push_back(child);
    } else if (first_ > 0 && index <= size / 2) {
        Key** live = slots_.data() + first_;
        std::memmove(live - 1, live, index * sizeof(Key*));
        --first_;
        slots_[first_ + index] = child;
    } else {
        slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(first_ + index), child);
    }
}

void ChildIndex::Erase(std::size_t index) {
    const std::size_t size = Size();
    if (index < size / 2) {
        Key** live = slots_.data() + first_;
        std::memmove(live + 1, live, index * sizeof(Key*));
        ++first_;
    } else {
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(first_ + index));
    }
    // Slots freed at the front are given back once they are half the array: O(1) per removal overall.
    if (first_ >= 16 && first_ * 2 >= slots_.size()) {
        slots_.erase(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(first_));
        first_ = 0;
    }
}

// ---- Keys ----

Key* Key::Make(std::u16string_view name, Key* parent) {
    void* block = ::operator new(sizeof(Key) + name.size() * sizeof(char16_t));
    Key* key = new (block) Key(name.size());
    std::copy(name.begin(), name.end(), reinterpret_cast<char16_t*>(key + 1));
    if (parent != nullptr) {
        key->parent = parent;
        key->depth = static_cast<std::uint16_t>(parent->depth + 1);
        key->denyWrites = parent->denyWrites;
    }
    return key;
}

void Key::Free(Key* key) {
    key->~Key();
    ::operator delete(key);
}

Key* Key::FindChild(std::u16string_view childName) const {
    if (!children) return nullptr;
    bool found = false;
    const std::size_t at = children->LowerBound(childName, found);
    return found ? children->At(at) : nullptr;
}

Key& Key::AddChild(std::u16string_view childName) {
    if (!children) children = std::make_unique<ChildIndex>();
    bool found = false;
    const std::size_t at = children->LowerBound(childName, found);
    Key* child = Make(childName, this);
    children->Insert(at, child);
    return *child;
}

void ReleaseSubtree(Key& top) {
    std::vector<Key*> pending{&top};
    while (!pending.empty()) {
        Key* key = pending.back();
        pending.pop_back();
        if (key->children) {
            const std::span<Key* const> below = key->children->All();
            pending.insert(pending.end(), below.begin(), below.end());
            key->children.reset();
        }
        ValueList::Free(key->values);
        key->values = nullptr;
        key->deleted = true;
        key->parent = nullptr;
        if (key->handles == 0) Key::Free(key);
    }
}

void Key::RemoveChild(Key& child) {
    bool found = false;
    const std::size_t at = children->LowerBound(child.Name(), found);
    children->Erase(at);
    if (children->Size() == 0) children.reset();
    ReleaseSubtree(child);
}

const Value* Key::FindValue(std::u16string_view valueName) const {
    if (!values) return nullptr;
    const std::size_t at = values->Find(valueName);
    return at == values->Size() ? nullptr : values->At(at);
}

void Key::SetValue(std::u16string_view valueName, DWORD type, std::span<const BYTE> data) {
    if (values == nullptr) values = ValueList::Make();
    ValueList::Set(values, valueName, type, data);
}

bool Key::DeleteValue(std::u16string_view valueName) {
    if (!values) return false;
    const std::size_t at = values->Find(valueName);
    if (at == values->Size()) return false;
    values->Erase(at);
    if (values->Size() == 0) {
        ValueList::Free(values);
        values = nullptr;
    }
    return true;
}

std::u16string Key::Path() const {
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
    handles.CloseAll();
    for (std::size_t i = 0; i < kRootCount; ++i) {
        if (roots[i] != nullptr) ReleaseSubtree(*roots[i]);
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
    return root == nullptr ? nullptr : roots[root - kRoots];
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
    if (components.size() - 1 > kMaxDepth) return nullptr;
    Key* key = RootNamed(components.front());
    if (key == nullptr) return nullptr;
    for (std::size_t i = 1; i < components.size(); ++i) {
        if (components[i].size() > kMaxKeyNameUnits) return nullptr;
    }
    for (std::size_t i = 1; i < components.size(); ++i) {
        Key* child = key->FindChild(components[i]);
        key = child != nullptr ? child : &key->AddChild(components[i]);
    }
    return key;
}

State& TheState() {
    static State state;
    return state;
}

}  // namespace host::registry
