// The changes between two registry states given as exports, found in one pass over both texts.
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/host/registry/registry_text.h"
#include "platform/host/registry/registry_tree.h"

namespace host::registry_text {

namespace {

// A key path made comparable: the root by its place among the roots, every other component folded.
// Exports list keys in the order of these, compared component by component.
struct CanonicalPath {
    std::size_t root = 0;
    std::vector<std::u16string> components;  // below the root

    bool IsRoot() const { return components.empty(); }
};

CanonicalPath Canonical(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    (void)registry::SplitPath(path, parts);
    CanonicalPath canonical;
    const registry::RootInfo* root = parts.empty() ? nullptr : registry::RootInfoNamed(parts.front());
    canonical.root = root != nullptr ? static_cast<std::size_t>(root - registry::kRoots.data()) : registry::kRootCount;
    for (std::size_t i = 1; i < parts.size(); ++i) canonical.components.push_back(registry::Folded(parts[i]));
    return canonical;
}

int Compare(const CanonicalPath& a, const CanonicalPath& b) {
    if (a.root != b.root) return a.root < b.root ? -1 : 1;
    const std::size_t common = std::min(a.components.size(), b.components.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int order = a.components[i].compare(b.components[i]);
        if (order != 0) return order < 0 ? -1 : 1;
    }
    return a.components.size() < b.components.size() ? -1 : a.components.size() > b.components.size() ? 1 : 0;
}

// `inner` is `outer` or lies below it.
bool IsWithin(const CanonicalPath& inner, const CanonicalPath& outer) {
    if (inner.root != outer.root || inner.components.size() < outer.components.size()) return false;
    for (std::size_t i = 0; i < outer.components.size(); ++i) {
        if (inner.components[i] != outer.components[i]) return false;
    }
    return true;
}

// One export read a key at a time, checked to be a state in export order.
class StateReader {
public:
    explicit StateReader(std::string_view text) : reader_(text) {}

    // Moves to the next key; false at the end or on a failure (`error` is then set).
    bool Advance(std::string& error) {
        if (!reader_.Next(section)) {
            if (reader_.Failed()) error = reader_.Error();
            return false;
        }
        CanonicalPath next = Canonical(section.path);
        if (section.remove || HasRemoval()) {
            error = "line " + std::to_string(section.line) + ": a registry state holds no deletions";
            return false;
        }
        if (started_ && Compare(path, next) >= 0) {
            error = "line " + std::to_string(section.line) + ": keys are not in the order of an export";
            return false;
        }
        started_ = true;
        path = std::move(next);
        values = LastSettings(section.values);
        return true;
    }

    KeySection section;
    CanonicalPath path;
    std::vector<const ValueEntry*> values;  // the last setting of each name, in first-set order

private:
    bool HasRemoval() const {
        for (const ValueEntry& value : section.values) {
            if (value.remove) return true;
        }
        return false;
    }

    static std::vector<const ValueEntry*> LastSettings(const std::vector<ValueEntry>& entries) {
        std::vector<const ValueEntry*> settings;
        std::unordered_map<std::u16string, std::size_t> positions;
        for (const ValueEntry& entry : entries) {
            const auto [place, added] = positions.try_emplace(registry::Folded(entry.name), settings.size());
            if (added) {
                settings.push_back(&entry);
            } else {
                settings[place->second] = &entry;
            }
        }
        return settings;
    }

    SectionReader reader_;
    bool started_ = false;
};

bool SameData(const ValueEntry& a, const ValueEntry& b) { return a.type == b.type && a.data == b.data; }

ValueEntry Removal(std::u16string_view name) {
    ValueEntry entry;
    entry.name = name;
    entry.remove = true;
    return entry;
}

using ByName = std::unordered_map<std::u16string, const ValueEntry*>;

ByName IndexByName(const std::vector<const ValueEntry*>& values) {
    ByName index;
    index.reserve(values.size());
    for (const ValueEntry* value : values) index.emplace(registry::Folded(value->name), value);
    return index;
}

// The value changes that turn `before` into `after`, keeping the order an export shows.
std::vector<ValueEntry> ValueChanges(const std::vector<const ValueEntry*>& before, const std::vector<const ValueEntry*>& after) {
    const ByName afterByName = IndexByName(after);
    const ByName beforeByName = IndexByName(before);
    // Values keep their first-set position: the survivors must already be in the new order, with the new
    // values after them; otherwise every value of the key is removed and set again in the new order.
    bool orderKept = true;
    std::size_t kept = 0;
    for (const ValueEntry* value : before) {
        if (afterByName.count(registry::Folded(value->name)) == 0) continue;
        orderKept = orderKept && kept < after.size() &&
                    registry::CompareFolded(value->name, after[kept]->name) == 0;
        ++kept;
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
    return changes;
}

bool WriteSection(TextWriter& writer, std::u16string_view path, const std::vector<ValueEntry>& values) {
    if (!writer.Section(path, false)) return false;
    for (const ValueEntry& value : values) {
        if (!writer.Entry(value)) return false;
    }
    return true;
}

bool WriteSection(TextWriter& writer, std::u16string_view path, const std::vector<const ValueEntry*>& values) {
    if (!writer.Section(path, false)) return false;
    for (const ValueEntry* value : values) {
        if (!writer.Entry(*value)) return false;
    }
    return true;
}

// A key of the old state only. A root is never deleted: an export leaves out a root without values,
// so only its values go. Keys below a removed key go with its subtree.
bool WriteRemoval(TextWriter& removals, const StateReader& old, std::optional<CanonicalPath>& removedTop) {
    if (old.path.IsRoot()) {
        if (old.values.empty()) return true;
        std::vector<ValueEntry> gone;
        for (const ValueEntry* value : old.values) gone.push_back(Removal(value->name));
        return WriteSection(removals, old.section.path, gone);
    }
    if (removedTop && IsWithin(old.path, *removedTop)) return true;
    removedTop = old.path;
    return removals.Section(old.section.path, true);
}

}  // namespace

bool DiffExports(std::string_view before, std::string_view after, NameForm form, std::string& changes, std::string& error) {
    StateReader old(before);
    StateReader now(after);
    std::string failure;
    bool hasOld = old.Advance(failure);
    bool hasNow = failure.empty() && now.Advance(failure);
    TextWriter removals(form);
    TextWriter updates(form);
    std::optional<CanonicalPath> removedTop;
    while (failure.empty() && (hasOld || hasNow)) {
        const int order = !hasOld ? 1 : !hasNow ? -1 : Compare(old.path, now.path);
        bool written = true;
        if (order < 0) {
            written = WriteRemoval(removals, old, removedTop);
        } else if (order > 0) {
            written = WriteSection(updates, now.section.path, now.values);
        } else {
            const std::vector<ValueEntry> changed = ValueChanges(old.values, now.values);
            written = changed.empty() || WriteSection(updates, now.section.path, changed);
        }
        if (!written) break;
        if (order <= 0) hasOld = old.Advance(failure);
        if (order >= 0 && failure.empty()) hasNow = now.Advance(failure);
    }
    if (!failure.empty() || removals.Failed() || updates.Failed()) {
        error = !failure.empty() ? failure : removals.Failed() ? removals.Error() : updates.Error();
        return false;
    }
    const std::string tail = updates.Take();
    changes = removals.Take();
    changes.append(tail, kHeader.size() + 2);
    return true;
}

}  // namespace host::registry_text
