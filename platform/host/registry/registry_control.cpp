// Host controls of the registry: reset, text import and export, diff, protection, counters and hooks.
#include <algorithm>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/registry/registry_text.h"
#include "platform/host/registry/registry_tree.h"

namespace host {

namespace {

// Works on the one State that TheState returns: functions that touch it take its lock first and
// then change or read its tree, handle table, counter and hooks directly, while the helpers Apply,
// WriteTree and WriteExport expect the lock to be held already. An import checks the whole text,
// then passes it section by section to Apply. The exports share WriteExport and differ in the name
// form of their writer, which decides whether a name can stop the walk. The two diff functions
// work on texts alone and need no lock.
std::u16string PathFromUtf8(std::string_view path) { return Utf16FromUtf8(path); }

using registry::Key;
using registry::State;
using registry::TheState;

// Expects a section that SectionReader has accepted, since the key from CreatePath is used
// directly. Values the section does not name stay as they are.
void Apply(State& state, const registry_text::KeySection& section) {
    if (section.remove) {
        Key* key = state.Find(section.path);
        // Deleting a path that does not exist, or a key without a parent, changes nothing and is
        // not an error.
        if (key != nullptr && key->parent != nullptr) key->parent->RemoveChild(*key);
        return;
    }
    Key* key = state.CreatePath(section.path);
    for (const registry_text::ValueEntry& entry : section.values) {
        if (entry.remove) {
            (void)key->DeleteValue(entry.name);
        } else {
            key->SetValue(entry.name, entry.type, entry.data);
        }
    }
}

// Writes `top` and its subtree depth first without recursion, so that the depth of the tree does not
// matter; children in their sorted order.
bool WriteTree(const Key& top, registry_text::TextWriter& writer) {
    std::vector<const Key*> pending{&top};
    while (!pending.empty()) {
        const Key* key = pending.back();
        pending.pop_back();
        if (!writer.Section(key->Path(), false)) return false;
        for (std::size_t i = 0; i < key->ValueCount(); ++i) {
            const registry::Value* value = key->ValueAt(i);
            if (!writer.Value(value->Name(), false, value->Type(), value->Data())) return false;
        }
        // Only the children just pushed are reversed, because the stack pops from its end.
        // Children A and B are pushed as A, B and turned to B, A, so A comes out next and its
        // whole subtree is written before B. DiffExports relies on this order.
        const std::size_t next = pending.size();
        key->ForEachChild([&](const Key* child) { pending.push_back(child); });
        std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(next), pending.end());
    }
    return true;
}

// The export of every root (`keyPath` empty) or of one key's subtree, by `writer`.
bool WriteExport(State& state, std::string_view keyPath, registry_text::TextWriter& writer) {
    if (!keyPath.empty()) {
        const Key* key = state.Find(PathFromUtf8(keyPath));
        // A path that names no key counts as success with no section written; false means only
        // that the writer refused a name.
        return key == nullptr || WriteTree(*key, writer);
    }
    // Roots always exist; one is listed only when it holds values, so that an empty registry and an
    // empty root do not fill every export with five bare sections.
    for (const Key* root : state.roots) {
        if (root->ValueCount() != 0) {
            if (!WriteTree(*root, writer)) return false;
            continue;
        }
        bool written = true;
        // The callback cannot end the iteration, so after the first refusal the test of `written`
        // keeps the remaining children from being written.
        root->ForEachChild([&](const Key* child) { written = written && WriteTree(*child, writer); });
        if (!written) return false;
    }
    return true;
}

}  // namespace

// The hooks go along with the tree, so a caller that still wants them must set them again after a
// reset.
void ResetRegistry() {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    state.ResetTree();
    state.callCount = 0;
    state.faultHook = nullptr;
    state.traceHook = nullptr;
}

bool ImportRegistryText(std::string_view document, std::string* error) {
    // The document is read twice, once to check it whole and once to apply it, so that it is never held
    // in another form besides the registry.
    registry_text::KeySection section;
    // This pass runs before the lock is taken and touches no state, so a text with an error
    // anywhere leaves the registry unchanged.
    registry_text::SectionReader check(document);
    while (check.Next(section)) {
    }
    if (check.Failed()) {
        if (error != nullptr) *error = check.Error();
        return false;
    }
    State& state = TheState();
    // Held for the whole second pass, so that other holders of the lock see either none of the
    // sections or all of them.
    std::lock_guard guard(state.lock);
    registry_text::SectionReader apply(document);
    while (apply.Next(section)) Apply(state, section);
    return true;
}

std::string ExportRegistryText(std::string_view keyPath) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    // A lossy writer writes awkward names as they stand instead of refusing them, which is why the
    // result of WriteExport is dropped.
    registry_text::TextWriter writer(registry_text::NameForm::Lossy);
    (void)WriteExport(state, keyPath, writer);
    return writer.Take();
}

std::string ComparableRegistryText() {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    registry_text::TextWriter writer(registry_text::NameForm::Comparable);
    (void)WriteExport(state, {}, writer);
    return writer.Take();
}

bool ExportRegistryTextExactly(std::string& text, std::string* error) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    // The caller's string is moved in to reuse its capacity. When the export then fails, `text` no
    // longer holds its old contents dependably.
    registry_text::TextWriter writer(registry_text::NameForm::Exact, std::move(text));
    if (!WriteExport(state, {}, writer)) {
        if (error != nullptr) *error = writer.Error();
        return false;
    }
    text = writer.Take();
    return true;
}

std::string DiffRegistryText(std::string_view before, std::string_view after) {
    std::string changes;
    std::string error;
    // A diff without changes still carries the header line, so an empty result means that the
    // comparison failed.
    return registry_text::DiffExports(before, after, registry_text::NameForm::Lossy, changes, error) ? changes : std::string();
}

// DiffExports assigns `changes` only at its end, so a failure leaves the caller's string as it
// was.
bool DiffRegistryTextExactly(std::string_view before, std::string_view after, std::string& changes, std::string* error) {
    std::string why;
    if (!registry_text::DiffExports(before, after, registry_text::NameForm::Exact, changes, why)) {
        if (error != nullptr) *error = why;
        return false;
    }
    return true;
}

// Merges into what is there: values and subkeys not listed are kept. The names are checked before
// the lock is taken, so a refused list creates no part of the path.
bool LoadRegistryKey(std::u16string_view keyPath, const std::vector<LoadedValue>& values,
                     const std::vector<std::u16string>& subkeys) {
    std::vector<std::u16string_view> components;
    if (registry::SplitPath(keyPath, components) != platform::ERROR_SUCCESS || components.empty()) return false;
    // The components include the root, so a path of three components is a key at level 2 and its
    // subkeys would be at level 3, the component count. That is the number held against the limit.
    const bool subkeysFit = subkeys.empty() || components.size() <= registry::kMaxDepth;  // a root is level 0
    const bool namesFit =
        std::all_of(subkeys.begin(), subkeys.end(), [](const std::u16string& name) {
            // Each subkey must be a single component, so a backslash is refused. Value names may
            // be empty, which is the default value.
            return !name.empty() && name.size() <= registry::kMaxKeyNameUnits && name.find(u'\\') == std::u16string::npos;
        }) &&
        std::all_of(values.begin(), values.end(),
                    [](const LoadedValue& value) { return value.name.size() <= registry::kMaxValueNameUnits; });
    if (!subkeysFit || !namesFit) return false;
    State& state = TheState();
    std::lock_guard guard(state.lock);
    Key* key = state.CreatePath(keyPath);
    if (key == nullptr) return false;
    for (const LoadedValue& value : values) key->SetValue(value.name, value.type, value.data);
    for (const std::u16string& subkey : subkeys) {
        // An existing subkey keeps its contents, and a name listed twice is added once.
        if (key->FindChild(subkey) == nullptr) key->AddChild(subkey);
    }
    return true;
}

int CompareRegistryNames(std::u16string_view a, std::u16string_view b) { return registry::CompareFolded(a, b); }

// Creates the path when it is missing, then marks the keys present at the time of the call; this
// loop does not reach keys added below them later.
void DenyWrites(std::string_view keyPath) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    Key* top = state.CreatePath(PathFromUtf8(keyPath));
    if (top == nullptr) return;
    std::vector<Key*> pending{top};
    while (!pending.empty()) {
        Key* key = pending.back();
        pending.pop_back();
        key->denyWrites = true;
        key->ForEachChild([&](Key* child) { pending.push_back(child); });
    }
}

std::size_t OpenHandleCount() {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    return state.handles.OpenCount();
}

// An empty function takes the hook off, as ResetRegistry does.
void SetRegistryFaultHook(std::function<platform::LSTATUS(const RegistryCall&)> hook) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    state.faultHook = std::move(hook);
}

std::uint64_t RegistryCallCount() {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    return state.callCount;
}

void SetRegistryTraceHook(std::function<void(const RegistryCall&, platform::LSTATUS result)> hook) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    state.traceHook = std::move(hook);
}

}  // namespace host
