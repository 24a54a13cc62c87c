// What the run changed in one mounted hive, worked out by comparing the keys it read with the host
// registry; the changes made in memory and read back, and their commit planned and written.
#include <set>

#include "engine/runner/script_tables.h"
#include "stores/hive_mount.h"

namespace regscript {

using namespace platform;
using namespace hive_store;

namespace {

host::registry_text::ValueEntry EntryOf(const HiveValue& value) {
    host::registry_text::ValueEntry entry;
    entry.name = value.name;
    entry.type = value.type;
    entry.data = value.data;
    return entry;
}

// A key of the host registry as the run left it, read through the registry functions. False when the
// key does not exist.
bool ReadHostKey(const std::u16string& fullPath, std::vector<HiveValue>& values, std::vector<std::u16string>& children) {
    values.clear();
    children.clear();
    // The registry functions take NUL-terminated names: a path with a NUL would name another key.
    if (fullPath.find(u'\0') != std::u16string::npos) return false;
    // The text before the first backslash names the root key and the rest is opened below it. In a
    // path without a backslash substr(0, npos) takes the whole text as the root, rest stays empty,
    // and the open yields the root key itself.
    const std::size_t slash = fullPath.find(u'\\');
    const HKEY root = RootKeyTable(std::u16string(fullPath.substr(0, slash)).c_str());
    const std::u16string rest = slash == std::u16string::npos ? std::u16string() : fullPath.substr(slash + 1);
    HKEY key = nullptr;
    if (root == nullptr || RegOpenKeyExW(root, rest.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD longestName = 0;
    DWORD longestData = 0;
    bool ok = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                               &longestData, nullptr, nullptr) == ERROR_SUCCESS;
    // The reported length leaves out the terminating NUL, which RegEnumValueW also writes: a
    // longest name of 5 units needs a buffer of 6.
    std::vector<char16_t> name(longestName + 1);
    std::vector<BYTE> data(longestData);
    for (DWORD index = 0; ok; ++index) {
        // Both sizes go in as capacities and come back as lengths, so they are set again each
        // round; otherwise a short value would shrink the room for the next one.
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD dataBytes = static_cast<DWORD>(data.size());
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type, data.data(), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // A status other than success or the end of the list fails the whole read, so that a
        // partly read key is not compared as if its other values were gone.
        ok = status == ERROR_SUCCESS;
        if (ok) values.push_back({std::u16string(name.data(), nameUnits), type, {data.begin(), data.begin() + dataBytes}});
    }
    char16_t childName[kKeyNameUnits + 1];
    for (DWORD index = 0; ok; ++index) {
        DWORD units = kKeyNameUnits + 1;
        const LSTATUS status = RegEnumKeyExW(key, index, childName, &units, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ok = status == ERROR_SUCCESS;
        if (ok) children.emplace_back(childName, units);
    }
    static_cast<void>(RegCloseKey(key));
    return ok;
}

}  // namespace

// Records the changes between a key brought in from the hive and the host registry's key at its path.
bool HiveMount::Compare(const std::u16string& below, const LoadedKey& key, std::string& error) {
    std::vector<HiveValue> values;
    std::vector<std::u16string> children;
    if (!ReadHostKey(FullPath(below), values, children)) {
        error = "the run's changes to " + file + " could not be read back";
        return false;
    }
    // The lists are compared whole, order included. The change carries the full new list, because
    // that is what Apply hands to SetValues, while the section shows only the differences: from
    // a=1, b=2 to a=1, b=3 the change holds a and b, the section only b.
    if (values != key.values) {
        changes.push_back({Change::Kind::SetValues, below, key.node, 0, {}, values});
        host::registry_text::KeySection section;
        section.path = FullPath(below);
        for (const HiveValue& value : values) {
            const HiveValue* before = FindValue(key.values, value.name);
            if (before == nullptr || before->type != value.type || before->data != value.data) {
                section.values.push_back(EntryOf(value));
            }
        }
        for (const HiveValue& value : key.values) {
            if (FindValue(values, value.name) == nullptr) {
                host::registry_text::ValueEntry removal;
                removal.name = value.name;
                removal.remove = true;
                section.values.push_back(std::move(removal));
            }
        }
        changesDocument.keys.push_back(std::move(section));
    }
    // Registry names ignore case, so both sets use CaseLess: a child read as Foo and now listed as
    // FOO is the same key, neither deleted nor new.
    const std::set<std::u16string, CaseLess> left(children.begin(), children.end());
    std::set<std::u16string, CaseLess> old;
    for (const HiveChild& child : key.children) {
        old.insert(child.name);
        const std::u16string path = Below(below, child.name);
        // One Delete stands for the whole subtree: nothing below the child is compared or
        // recorded, since its keys go with it.
        if (left.count(child.name) == 0) {
            changes.push_back({Change::Kind::Delete, path, child.node, key.node, child.name, {}});
            host::registry_text::KeySection removal;
            removal.path = FullPath(path);
            removal.remove = true;
            changesDocument.keys.push_back(std::move(removal));
        } else if (const auto reached = loaded.find(path); reached != loaded.end()) {
            if (!Compare(path, reached->second, error)) return false;
        }
    }
    for (const std::u16string& name : children) {
        if (old.count(name) != 0) continue;
        // Of a key whose subkeys were not all read, a new subkey is one the hive was searched for and
        // did not hold; any other would be one of the hive's own, taken for new.
        if (!key.complete && key.absent.count(name) == 0) {
            error = file + ": the run holds " + Utf8(FullPath(Below(below, name))) + ", which was never looked up in the hive";
            return false;
        }
        if (!AddNew(Below(below, name), key.node, name, error)) return false;
    }
    return true;
}

// Records a key the hive does not have, and its whole subtree, depth first. A parent is recorded
// before its children, which Apply needs to find the parent's new node.
bool HiveMount::AddNew(const std::u16string& below, HiveNode parent, const std::u16string& name, std::string& error) {
    std::vector<HiveValue> values;
    std::vector<std::u16string> children;
    if (!ReadHostKey(FullPath(below), values, children)) {
        error = "the run's changes to " + file + " could not be read back";
        return false;
    }
    host::registry_text::KeySection section;
    section.path = FullPath(below);
    // The entries are copied before values is moved into the change below; swapping the two steps
    // would leave the section empty.
    for (const HiveValue& value : values) section.values.push_back(EntryOf(value));
    changesDocument.keys.push_back(std::move(section));
    changes.push_back({Change::Kind::Add, below, 0, parent, name, std::move(values)});
    for (const std::u16string& child : children) {
        if (!AddNew(Below(below, child), 0, child, error)) return false;
    }
    return true;
}

// Replays the changes on the hive in memory, in the order they were recorded, and stops at the
// first failure. Earlier changes then stay in the hive object, so Prepare must not go on to plan a
// commit.
bool HiveMount::Apply(std::string& error) {
    std::map<std::u16string, HiveNode, CaseLess> added;
    for (const Change& change : changes) {
        switch (change.kind) {
            case Change::Kind::SetValues:
                if (!hive.SetValues(change.node, change.values, error)) return false;
                break;
            case Change::Kind::Delete:
                if (!hive.DeleteChild(change.parent, change.node, error)) return false;
                break;
            case Change::Kind::Add: {
                const std::size_t slash = change.path.rfind(u'\\');
                // A parent of 0 means a key created earlier in this loop, looked up by the path
                // before the last backslash: for Software\New\Sub that is the first 12 units,
                // Software\New. at() throws if no such key was added, so the order AddNew records
                // in must be kept.
                const HiveNode parent =
                    change.parent != 0 ? change.parent : added.at(change.path.substr(0, slash == std::u16string::npos ? 0 : slash));
                HiveNode node = 0;
                if (!hive.AddChild(parent, change.name, node, error)) return false;
                if (!change.values.empty() && !hive.SetValues(node, change.values, error)) return false;
                added.emplace(change.path, node);
                break;
            }
        }
    }
    return true;
}

// Checks each change by walking its path from the root by name instead of using the recorded
// nodes. It runs after all of Apply, so a later change that disturbed an earlier one is noticed
// too.
bool HiveMount::ReadBack(std::string& error) const {
    for (const Change& change : changes) {
        // The key at the change's path, the current control set under its own name.
        HiveNode node = hive.Root();
        const auto parts = Components(change.path);
        for (std::size_t i = 0; node != 0 && i < parts.size(); ++i) {
            const std::u16string_view part = system && i == 0 && SameName(parts[0], kCurrentControlSet)
                                                 ? std::u16string_view(currentSet)
                                                 : parts[i];
            HiveChild found;
            if (!hive.FindChild(node, part, found, error)) return false;
            node = found.node;
        }
        std::vector<HiveValue> values;
        // A node of 0 means the walk did not find the path: right for a Delete, a mismatch for the
        // other kinds, whose value list must match exactly.
        const bool asLeft = change.kind == Change::Kind::Delete
                                ? node == 0
                                : node != 0 && hive.Values(node, values, error) && values == change.values;
        if (!asLeft) {
            error = "the changed hive " + file + " does not hold " + Utf8(FullPath(change.path)) + " as the run left it";
            return false;
        }
    }
    return true;
}

bool HiveMount::Prepare(std::string& error) {
    if (!changes.empty() && (!Apply(error) || !ReadBack(error))) {
        error += "; " + file + " is left as it is";
        return false;
    }
    // Planned even without changes, because a dirty hive still has its recovered pages to be
    // written in place. A failed plan has already removed the logs it created, so planned is false
    // and Drop has nothing to undo.
    planned = PlanHiveCommit(files, hive, plan, error);
    return planned;
}

bool HiveMount::Commit(CommitIo& io, std::string& error) {
    CommitProgress progress = CommitProgress::Nothing;
    const bool written = CommitHive(plan, io, progress, error);
    planned = false;
    if (written) {
        files.KeepCreatedLogs();
        return true;
    }
    // Once the primary is marked dirty, the log is what recovery needs to reach the new state, so
    // a log created for this commit has to outlive the failure.
    if (progress >= CommitProgress::PrimaryDirty) {
        files.KeepCreatedLogs();
        error += "; its log holds the new state, which the next run recovers";
    } else if (plan.reconcile && progress != CommitProgress::Nothing) {
        error += "; the hive holds what its logs recovered, without the run's changes";
    } else {
        files.RemoveCreatedLogs();
        error += "; the hive is left as it is";
    }
    return false;
}

// Gives up a prepared commit that was not carried out. Commit clears planned, so a call after it
// leaves the logs alone.
void HiveMount::Drop() {
    if (planned) files.RemoveCreatedLogs();
    planned = false;
}

}  // namespace regscript
