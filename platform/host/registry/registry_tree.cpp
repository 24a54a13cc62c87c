// The host registry's tree: keys, values, name folding, path splitting and the roots.
#include "platform/host/registry/registry_tree.h"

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

bool KeyOrder::operator()(const Key* a, const Key* b) const { return a->folded < b->folded; }

namespace {

// The folded form of a name for one lookup. Names up to the key-name limit are folded into the object
// itself, so that looking a key up (the walk's most frequent registry step) takes no heap block.
class LookupName {
public:
    explicit LookupName(std::u16string_view name) {
        if (name.size() <= kMaxKeyNameUnits) {
            for (std::size_t i = 0; i < name.size(); ++i) units_[i] = FoldUnit(name[i]);
            view_ = std::u16string_view(units_, name.size());
        } else {
            long_ = Folded(name);
            view_ = long_;
        }
    }
    LookupName(const LookupName&) = delete;
    LookupName& operator=(const LookupName&) = delete;

    std::u16string_view View() const { return view_; }

private:
    char16_t units_[kMaxKeyNameUnits];
    std::u16string long_;
    std::u16string_view view_;
};

}  // namespace

Key* Key::FindChild(std::u16string_view childName) const {
    if (!children) return nullptr;
    const LookupName folded(childName);
    const auto found = children->byName.find(folded.View());
    return found == children->byName.end() ? nullptr : found->second.get();
}

Key* Key::ChildAt(std::size_t index) {
    if (index >= ChildCount()) return nullptr;
    return *children->cursor.At(children->ordered, index);
}

Key& Key::AddChild(std::u16string_view childName) {
    if (!children) children = std::make_unique<Children>();
    auto child = std::make_shared<Key>();
    child->name = childName;
    child->folded = Folded(childName);
    child->parent = this;
    child->depth = depth + 1;
    child->denyWrites = denyWrites;
    Key& added = *child;
    children->byName.emplace(std::u16string_view(added.folded), std::move(child));
    added.orderedPosition = children->ordered.insert(&added).first;
    children->cursor.Invalidate();
    return added;
}

namespace {

// Marks a detached subtree deleted without recursion, so that the depth of the tree does not matter.
void MarkSubtreeDeleted(Key& top) {
    std::vector<Key*> pending{&top};
    while (!pending.empty()) {
        Key* key = pending.back();
        pending.pop_back();
        key->deleted = true;
        key->parent = nullptr;
        if (key->children) {
            for (Key* child : key->children->ordered) pending.push_back(child);
        }
    }
}

// Frees a detached subtree bottom-up without recursion: a deep chain would otherwise free itself through
// nested destructors. Keys still held by open handles stay alive, empty and deleted.
void ReleaseSubtree(KeyPtr top) {
    std::vector<KeyPtr> pending{std::move(top)};
    while (!pending.empty()) {
        KeyPtr key = std::move(pending.back());
        pending.pop_back();
        if (key->children) {
            for (auto& entry : key->children->byName) pending.push_back(std::move(entry.second));
            key->children.reset();
        }
        key->values.reset();
    }
}

}  // namespace

void Key::RemoveChild(Key& child) {
    const auto found = children->byName.find(child.folded);
    KeyPtr owned = std::move(found->second);
    children->ordered.erase(child.orderedPosition);
    children->byName.erase(found);
    children->cursor.Invalidate();
    MarkSubtreeDeleted(child);
    ReleaseSubtree(std::move(owned));
}

const Value* Key::FindValue(std::u16string_view valueName) const {
    if (!values) return nullptr;
    const LookupName folded(valueName);
    const auto found = values->byName.find(folded.View());
    return found == values->byName.end() ? nullptr : &*found->second;
}

const Value* Key::ValueAt(std::size_t index) {
    if (index >= ValueCount()) return nullptr;
    return &*values->cursor.At(values->ordered, index);
}

void Key::SetValue(std::u16string_view valueName, DWORD type, std::vector<BYTE> data) {
    if (!values) values = std::make_unique<Values>();
    const LookupName folded(valueName);
    const auto found = values->byName.find(folded.View());
    if (found != values->byName.end()) {
        found->second->type = type;
        found->second->data = std::move(data);
        return;
    }
    values->ordered.push_back(Value{std::u16string(valueName), std::u16string(folded.View()), type, std::move(data)});
    const auto added = std::prev(values->ordered.end());
    values->byName.emplace(std::u16string_view(added->folded), added);
    values->cursor.Invalidate();
}

bool Key::DeleteValue(std::u16string_view valueName) {
    if (!values) return false;
    const LookupName folded(valueName);
    const auto found = values->byName.find(folded.View());
    if (found == values->byName.end()) return false;
    const auto item = found->second;
    values->byName.erase(found);
    values->ordered.erase(item);
    values->cursor.Invalidate();
    return true;
}

std::u16string Key::Path() const {
    if (deleted) return {};
    std::vector<const Key*> chain;
    for (const Key* key = this; key != nullptr; key = key->parent) chain.push_back(key);
    std::u16string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += u'\\';
        path += (*it)->name;
    }
    return path;
}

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
    for (std::size_t i = 0; i < kRootCount; ++i) {
        if (roots[i]) {
            MarkSubtreeDeleted(*roots[i]);
            ReleaseSubtree(std::move(roots[i]));
        }
        roots[i] = std::make_shared<Key>();
        roots[i]->name = kRoots[i].name;
        roots[i]->folded = Folded(kRoots[i].name);
    }
}

Key* State::RootFor(HKEY key) const {
    for (std::size_t i = 0; i < kRootCount; ++i) {
        if (key == platform::PredefinedKey(kRoots[i].handleValue)) return roots[i].get();
    }
    return nullptr;
}

const RootInfo* RootInfoNamed(std::u16string_view name) {
    const std::u16string folded = Folded(name);
    for (const RootInfo& root : kRoots) {
        if (folded == root.name || folded == root.shortName) return &root;
    }
    return nullptr;
}

Key* State::RootNamed(std::u16string_view name) const {
    const RootInfo* root = RootInfoNamed(name);
    return root == nullptr ? nullptr : roots[root - kRoots].get();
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
