// The document of changes between two registry states given as registry-editor documents.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/host/registry/registry_text.h"
#include "platform/host/registry/registry_tree.h"

namespace host::registry_text {

namespace {

// A key path made comparable: the root by its full name, every component folded.
std::u16string CanonicalPath(std::u16string_view path) {
    std::vector<std::u16string_view> components;
    (void)registry::SplitPath(path, components);
    std::u16string canonical;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i == 0) {
            const registry::RootInfo* root = registry::RootInfoNamed(components[0]);
            canonical = root != nullptr ? std::u16string(root->name) : registry::Folded(components[0]);
        } else {
            canonical += u'\\';
            canonical += registry::Folded(components[i]);
        }
    }
    return canonical;
}

std::u16string ParentOf(const std::u16string& canonical) {
    const std::size_t cut = canonical.rfind(u'\\');
    return cut == std::u16string::npos ? std::u16string() : canonical.substr(0, cut);
}

struct StateKey {
    const KeySection* section;
    std::vector<const ValueEntry*> values;  // the last setting of each name, in first-set order
};

struct State {
    std::vector<std::u16string> order;
    std::unordered_map<std::u16string, StateKey> keys;
};

bool BuildState(const Document& document, State& state, std::string& error) {
    for (const KeySection& section : document.keys) {
        if (section.remove) {
            error = "line " + std::to_string(section.line) + ": a registry state holds no deletions";
            return false;
        }
        const std::u16string path = CanonicalPath(section.path);
        auto [entry, added] = state.keys.try_emplace(path, StateKey{&section, {}});
        if (added) state.order.push_back(path);
        for (const ValueEntry& value : section.values) {
            if (value.remove) {
                error = "line " + std::to_string(value.line) + ": a registry state holds no deletions";
                return false;
            }
            auto& values = entry->second.values;
            const std::u16string folded = registry::Folded(value.name);
            const auto same = std::find_if(values.begin(), values.end(),
                                           [&](const ValueEntry* v) { return registry::Folded(v->name) == folded; });
            if (same != values.end()) {
                *same = &value;
            } else {
                values.push_back(&value);
            }
        }
    }
    return true;
}

bool SameData(const ValueEntry& a, const ValueEntry& b) { return a.type == b.type && a.data == b.data; }

ValueEntry Removal(const std::u16string& name) {
    ValueEntry entry;
    entry.name = name;
    entry.remove = true;
    return entry;
}

// The value changes that turn `before` into `after`, keeping the order an export shows.
std::vector<ValueEntry> ValueChanges(const std::vector<const ValueEntry*>& before, const std::vector<const ValueEntry*>& after) {
    std::unordered_map<std::u16string, const ValueEntry*> afterByName;
    for (const ValueEntry* value : after) afterByName.emplace(registry::Folded(value->name), value);
    std::unordered_map<std::u16string, const ValueEntry*> beforeByName;
    std::vector<const ValueEntry*> kept;  // survivors, in their old order
    for (const ValueEntry* value : before) {
        beforeByName.emplace(registry::Folded(value->name), value);
        if (afterByName.count(registry::Folded(value->name)) != 0) kept.push_back(value);
    }
    // Values keep their first-set position: the survivors must already be in the new order, with the new
    // values after them; otherwise every value of the key is removed and set again in the new order.
    bool orderKept = kept.size() <= after.size();
    for (std::size_t i = 0; orderKept && i < kept.size(); ++i) {
        orderKept = registry::Folded(kept[i]->name) == registry::Folded(after[i]->name);
    }
    std::vector<ValueEntry> changes;
    if (!orderKept) {
        for (const ValueEntry* value : before) changes.push_back(Removal(value->name));
        for (const ValueEntry* value : after) changes.push_back(*value);
        return changes;
    }
    for (const ValueEntry* value : before) {
        if (afterByName.count(registry::Folded(value->name)) == 0) changes.push_back(Removal(value->name));
    }
    for (const ValueEntry* value : after) {
        const auto old = beforeByName.find(registry::Folded(value->name));
        if (old == beforeByName.end() || !SameData(*old->second, *value)) changes.push_back(*value);
    }
    for (ValueEntry& change : changes) change.line = 0;
    return changes;
}

}  // namespace

bool Diff(const Document& before, const Document& after, Document& changes, std::string& error) {
    State old;
    State now;
    if (!BuildState(before, old, error) || !BuildState(after, now, error)) return false;
    Document result;
    std::unordered_set<std::u16string> removed;
    for (const std::u16string& path : old.order) {
        if (now.keys.count(path) != 0) continue;
        if (path.find(u'\\') == std::u16string::npos) {
            // A root is never deleted: an export leaves out a root without values, so only its values go.
            KeySection section;
            section.path = old.keys.at(path).section->path;
            for (const ValueEntry* value : old.keys.at(path).values) section.values.push_back(Removal(value->name));
            if (!section.values.empty()) result.keys.push_back(std::move(section));
            continue;
        }
        removed.insert(path);
        if (removed.count(ParentOf(path)) != 0) continue;  // gone with its parent's subtree
        KeySection section;
        section.path = old.keys.at(path).section->path;
        section.remove = true;
        result.keys.push_back(std::move(section));
    }
    for (const std::u16string& path : now.order) {
        const StateKey& key = now.keys.at(path);
        const auto previous = old.keys.find(path);
        KeySection section;
        section.path = key.section->path;
        if (previous == old.keys.end()) {
            for (const ValueEntry* value : key.values) section.values.push_back(*value);
            for (ValueEntry& value : section.values) value.line = 0;
        } else {
            section.values = ValueChanges(previous->second.values, key.values);
            if (section.values.empty()) continue;
        }
        result.keys.push_back(std::move(section));
    }
    changes = std::move(result);
    return true;
}

}  // namespace host::registry_text
