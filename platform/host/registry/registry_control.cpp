// Host controls of the registry: reset, text import and export, diff, protection, counters and hooks.
#include <algorithm>

#include "platform/host/host_control.h"
#include "platform/host/registry/registry_text.h"
#include "platform/host/registry/registry_tree.h"

namespace host {

namespace {

using registry::Key;
using registry::State;
using registry::TheState;

void Apply(State& state, const registry_text::Document& document) {
    for (const registry_text::KeySection& section : document.keys) {
        if (section.remove) {
            Key* key = state.Find(section.path);
            if (key != nullptr && key->parent != nullptr) key->parent->RemoveChild(*key);
            continue;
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
}

void AppendKey(Key& key, registry_text::Document& document) {
    registry_text::KeySection section;
    section.path = key.Path();
    for (std::size_t i = 0; i < key.ValueCount(); ++i) {
        const registry::Value* value = key.ValueAt(i);
        registry_text::ValueEntry entry;
        entry.name = value->Name();
        entry.type = value->Type();
        entry.data.assign(value->Data().begin(), value->Data().end());
        section.values.push_back(std::move(entry));
    }
    document.keys.push_back(std::move(section));
    for (Key* child : key.Children()) AppendKey(*child, document);
}

std::u16string PathFromUtf8(std::string_view path) { return Utf16FromUtf8(path); }

}  // namespace

void ResetRegistry() {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    state.ResetTree();
    state.callCount = 0;
    state.faultHook = nullptr;
    state.traceHook = nullptr;
}

bool ImportRegistryText(std::string_view document, std::string* error) {
    registry_text::Document parsed;
    std::string why;
    if (!registry_text::Parse(document, parsed, why)) {
        if (error != nullptr) *error = why;
        return false;
    }
    State& state = TheState();
    std::lock_guard guard(state.lock);
    Apply(state, parsed);
    return true;
}

std::string ExportRegistryText(std::string_view keyPath) {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    registry_text::Document document;
    if (keyPath.empty()) {
        // Roots always exist; one is listed only when it holds values, so that an empty registry and an
        // empty root do not fill every export with five bare sections.
        for (auto& root : state.roots) {
            const std::size_t first = document.keys.size();
            AppendKey(*root, document);
            if (root->ValueCount() == 0) document.keys.erase(document.keys.begin() + static_cast<std::ptrdiff_t>(first));
        }
    } else if (Key* key = state.Find(PathFromUtf8(keyPath))) {
        AppendKey(*key, document);
    }
    return registry_text::Write(document);
}

std::string DiffRegistryText(std::string_view before, std::string_view after) {
    registry_text::Document old;
    registry_text::Document now;
    registry_text::Document changes;
    std::string error;
    if (!registry_text::Parse(before, old, error) || !registry_text::Parse(after, now, error) ||
        !registry_text::Diff(old, now, changes, error)) {
        return {};
    }
    return registry_text::Write(changes);
}

bool LoadRegistryKey(std::u16string_view keyPath, const std::vector<LoadedValue>& values,
                     const std::vector<std::u16string>& subkeys) {
    std::vector<std::u16string_view> components;
    if (registry::SplitPath(keyPath, components) != platform::ERROR_SUCCESS || components.empty()) return false;
    const bool subkeysFit = subkeys.empty() || components.size() <= registry::kMaxDepth;  // a root is level 0
    const bool namesFit =
        std::all_of(subkeys.begin(), subkeys.end(), [](const std::u16string& name) {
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
        if (key->FindChild(subkey) == nullptr) key->AddChild(subkey);
    }
    return true;
}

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
        for (Key* child : key->Children()) pending.push_back(child);
    }
}

std::size_t OpenHandleCount() {
    State& state = TheState();
    std::lock_guard guard(state.lock);
    return state.handles.OpenCount();
}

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
