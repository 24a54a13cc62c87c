// The host registry's Windows functions: handles, access checks, Windows' results, and the call hooks.
#include <algorithm>
#include <cstring>

#include "platform/host/noted_locks.h"
#include "platform/host/registry/registry_tree.h"

namespace host {
namespace {
RegistryForwarder* forwarder = nullptr;
}  // namespace

void ForwardRegistryCalls(RegistryForwarder* to) { forwarder = to; }
}  // namespace host

namespace platform {

using host::RegistryCall;
using host::registry::Key;
using host::registry::OpenHandle;
using host::registry::State;
using host::registry::TheState;

namespace {

// Implements the registry calls over one shared state: a key tree, a table of open handles and two
// optional hooks. The public functions pass their work as a body to Call, which holds the state's
// lock throughout, counts the call, lets the fault hook fail it in place of the body, and shows
// the outcome to the trace hook. A typical body resolves the handle to a key and its rights,
// checks access and arguments, then reads or changes the tree. Hooks run with the lock held and
// may call back in, so the lock has to admit the same thread again.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;
// Specific rights that WantsWrite looks for on a key that denies writes. The generic rights are
// tested beside them, because the request has not been mapped yet at that point.
constexpr REGSAM kWriteRights = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;
constexpr DWORD kVolatileOption = 1;
constexpr FILETIME kLastWriteTime{0xD53E8000u, 0x01D5E1C6u};  // a fixed time: the host keeps none

// The rights a handle opened with `access` on `key` carries, generic rights mapped as for keys.
REGSAM GrantedRights(REGSAM access, const Key& key) {
    // Drops the view flags and the bits that only make sense in a request, then adds what those
    // bits stand for. A generic read request thus becomes KEY_READ, and a later check such as the
    // one for KEY_QUERY_VALUE can test the specific bit.
    REGSAM rights = access & ~(KEY_WOW64_RES | kMaximumAllowed | kGenericAll | kGenericExecute | kGenericWrite | kGenericRead);
    if (access & (kGenericRead | kGenericExecute)) rights |= KEY_READ;
    if (access & kGenericWrite) rights |= KEY_WRITE;
    if (access & kGenericAll) rights |= KEY_ALL_ACCESS;
    if (access & kMaximumAllowed) rights |= key.denyWrites ? KEY_READ : KEY_ALL_ACCESS;
    return rights;
}

// The maximum-allowed bit is left out on purpose of the access check: such a request on a key that
// denies writes succeeds, and GrantedRights gives it KEY_READ.
bool WantsWrite(REGSAM access) { return (access & (kWriteRights | kGenericWrite | kGenericAll)) != 0; }

// Either view flag alone is acceptable, so the comparison is with the whole mask and not with
// zero.
bool BothViews(REGSAM access) { return (access & KEY_WOW64_RES) == KEY_WOW64_RES; }

// Nested registry calls made by a hook are neither counted nor hooked again.
thread_local bool insideHook = false;

// A key handle resolved under the lock: the key and the rights the handle carries.
struct Target {
    // Points into the shared tree, so it is for use within the body that resolved it, while the
    // lock is held.
    Key* key = nullptr;
    REGSAM rights = 0;
};

// Predefined roots are tried first and carry full access; other handles come from the table with
// the rights granted at opening. A handle stays in the table after its key is deleted and then
// yields ERROR_KEY_DELETED, whereas an unknown one yields ERROR_INVALID_HANDLE.
LSTATUS Resolve(State& state, HKEY handle, Target& target) {
    if (Key* root = state.RootFor(handle)) {
        target = Target{root, KEY_ALL_ACCESS};
        return ERROR_SUCCESS;
    }
    const OpenHandle* found = state.handles.Find(handle);
    if (found == nullptr) return ERROR_INVALID_HANDLE;
    if (found->key->deleted) return ERROR_KEY_DELETED;
    target = Target{found->key, found->access};
    return ERROR_SUCCESS;
}

// Writes `result` on success alone. The caller must have checked that it is not null.
LSTATUS NewHandle(State& state, Key& key, REGSAM access, HKEY* result) {
    HKEY handle = state.handles.Open(key, GrantedRights(access, key));
    if (handle == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    *result = handle;
    return ERROR_SUCCESS;
}

// Describes the key to the hooks. An unknown handle gives an empty path instead of an error, so
// hooks also see calls that the body is going to reject.
std::u16string KeyPathOf(State& state, HKEY handle) {
    if (Key* root = state.RootFor(handle)) return std::u16string(root->Name());
    const OpenHandle* found = state.handles.Find(handle);
    return found == nullptr ? std::u16string() : found->key->Path();
}

// The components of the path of the call running now, kept from call to call so that splitting a path
// takes no heap block. Only the body of a call uses it, and no body makes another registry call.
std::vector<std::u16string_view>& PathComponents() {
    thread_local std::vector<std::u16string_view> components;
    return components;
}

// A null or empty subkey leaves the base unchanged, and an empty base gets no leading backslash.
std::u16string JoinPath(std::u16string base, const char16_t* subKey) {
    if (subKey != nullptr && *subKey != 0) {
        if (!base.empty()) base += u'\\';
        base += subKey;
    }
    return base;
}

// Runs one registry call: counts it, asks the fault hook (a non-zero answer fails the call untouched),
// runs `body`, and reports the result to the trace hook. `onFault` runs when a fault is injected.
template <typename Body, typename OnFault>
LSTATUS Call(std::string_view function, HKEY key, const char16_t* subKey, const char16_t* valueName, Body body,
             OnFault onFault) {
    State& state = TheState();
    // Noted: the body reads and writes the caller's buffers, and an image's bad pointer faults there.
    const host::detail::NotedLock guard(state.lock);
    // Comes before the counter, so calls made by a hook do not shift the numbers by which a hook
    // tells calls apart.
    if (insideHook) return body(state);
    const std::uint64_t number = ++state.callCount;
    // Without hooks, the path and name strings below are never built.
    if (!state.faultHook && !state.traceHook) return body(state);

    // Built before the body runs, because the body may close the handle or delete the key that the
    // path is taken from.
    RegistryCall call{number, function, JoinPath(KeyPathOf(state, key), subKey),
                      valueName != nullptr ? std::u16string(valueName) : std::u16string()};
    // Hooks are called through copies: a hook may replace or remove itself while it runs.
    LSTATUS result = ERROR_SUCCESS;
    if (auto faultHook = state.faultHook) {
        insideHook = true;
        result = faultHook(call);
        insideHook = false;
    }
    // With an injected fault the body does not run; the hook's code becomes the result, and
    // `onFault` does whatever must happen regardless.
    if (result != ERROR_SUCCESS) {
        onFault(state);
    } else {
        result = body(state);
    }
    // Read again after the body, so a trace hook installed by the fault hook already sees this
    // call.
    if (auto traceHook = state.traceHook) {
        insideHook = true;
        traceHook(call, result);
        insideHook = false;
    }
    return result;
}

// For calls that have nothing to clean up when a fault is injected.
template <typename Body>
LSTATUS Call(std::string_view function, HKEY key, const char16_t* subKey, const char16_t* valueName, Body body) {
    return Call(function, key, subKey, valueName, body, [](State&) {});
}

// Walks `components` from `from`; reports the deepest key reached and how many components it covers.
Key* WalkExisting(Key* from, const std::vector<std::u16string_view>& components, std::size_t& matched) {
    // For A\B\C where A alone exists, this returns A with `matched` 1. The path exists in full
    // when `matched` equals the number of components, which also holds for an empty list: the
    // starting key itself is then the result.
    matched = 0;
    Key* key = from;
    for (const auto& component : components) {
        Key* child = key->FindChild(component);
        if (child == nullptr) break;
        key = child;
        ++matched;
    }
    return key;
}

std::size_t Units(const char16_t* text) { return text == nullptr ? 0 : std::char_traits<char16_t>::length(text); }

// Shared by both delete functions and run inside their bodies, so it takes no lock itself. The
// rights of the handle play no part; the state of the key to be deleted decides.
LSTATUS DeleteKey(State& state, HKEY key, const char16_t* subKey) {
    if (subKey == nullptr) return ERROR_INVALID_PARAMETER;
    Target target;
    // ERROR_SUCCESS is 0, so this form, used throughout the bodies, returns on any failure and
    // falls through on success.
    if (const LSTATUS status = Resolve(state, key, target)) return status;
    std::vector<std::u16string_view>& components = PathComponents();
    if (const LSTATUS status = host::registry::SplitPath(subKey, components)) return status;
    std::size_t matched = 0;
    Key* victim = WalkExisting(target.key, components, matched);
    if (matched != components.size()) return ERROR_FILE_NOT_FOUND;
    // Roots have no parent and cannot be deleted. Keys with subkeys are refused too, so a caller
    // has to delete a subtree from its leaves upwards.
    if (victim->parent == nullptr || victim->denyWrites || victim->ChildCount() != 0) return ERROR_ACCESS_DENIED;
    victim->parent->RemoveChild(*victim);
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
    if (host::forwarder != nullptr) return host::forwarder->OpenKey(key, subKey, options, access, result);
    return Call("RegOpenKeyExW", key, subKey, nullptr, [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if (result == nullptr || options != 0 || BothViews(access)) return ERROR_INVALID_PARAMETER;
        std::vector<std::u16string_view>& components = PathComponents();
        if (const LSTATUS status = host::registry::SplitPath(subKey, components)) return status;
        std::size_t matched = 0;
        Key* found = WalkExisting(target.key, components, matched);
        if (matched != components.size()) return ERROR_FILE_NOT_FOUND;
        if (found->denyWrites && WantsWrite(access)) return ERROR_ACCESS_DENIED;
        return NewHandle(state, *found, access, result);
    });
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition) {
    if (host::forwarder != nullptr) {
        return host::forwarder->CreateKey(key, subKey, reserved, keyClass, options, access, security, result, disposition);
    }
    return Call("RegCreateKeyExW", key, subKey, nullptr, [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if (subKey == nullptr || result == nullptr || (options & ~kVolatileOption) != 0 || BothViews(access)) {
            return ERROR_INVALID_PARAMETER;
        }
        std::vector<std::u16string_view>& components = PathComponents();
        if (const LSTATUS status = host::registry::SplitPath(subKey, components)) return status;
        std::size_t matched = 0;
        Key* existing = WalkExisting(target.key, components, matched);
        if (matched == components.size()) {
            if (existing->denyWrites && WantsWrite(access)) return ERROR_ACCESS_DENIED;
            if (const LSTATUS status = NewHandle(state, *existing, access, result)) return status;
            if (disposition != nullptr) *disposition = REG_OPENED_EXISTING_KEY;
            return ERROR_SUCCESS;
        }
        // Check every missing component before creating the first, so that a refusal changes nothing.
        const bool tooLong = std::any_of(components.begin() + static_cast<std::ptrdiff_t>(matched), components.end(),
                                         [](auto component) { return component.size() > host::registry::kMaxKeyNameUnits; });
        if (tooLong || existing->depth + (components.size() - matched) > host::registry::kMaxDepth) {
            return ERROR_INVALID_PARAMETER;
        }
        if (existing->denyWrites) return ERROR_ACCESS_DENIED;
        Key* created = existing;
        for (std::size_t i = matched; i < components.size(); ++i) created = &created->AddChild(components[i]);
        if (const LSTATUS status = NewHandle(state, *created, access, result)) return status;
        if (disposition != nullptr) *disposition = REG_CREATED_NEW_KEY;
        return ERROR_SUCCESS;
    });
}

// An injected close failure still releases the handle: the caller cannot retry a close, and a handle
// that stayed open after a failed close would only leak.
LSTATUS RegCloseKey(HKEY key) {
    if (host::forwarder != nullptr) return host::forwarder->CloseKey(key);
    const auto release = [key](State& state) {
        return state.handles.Close(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    };
    return Call(
        "RegCloseKey", key, nullptr, nullptr,
        [&](State& state) -> LSTATUS {
            if (state.RootFor(key) != nullptr) return ERROR_SUCCESS;
            return static_cast<LSTATUS>(release(state));
        },
        [&](State& state) { (void)release(state); });
}

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
    if (host::forwarder != nullptr) return host::forwarder->DeleteKey(key, subKey);
    return Call("RegDeleteKeyW", key, subKey, nullptr, [&](State& state) { return DeleteKey(state, key, subKey); });
}

LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved) {
    if (host::forwarder != nullptr) return host::forwarder->DeleteKeyEx(key, subKey, view, reserved);
    return Call("RegDeleteKeyExW", key, subKey, nullptr, [&](State& state) -> LSTATUS {
        if ((view & ~KEY_WOW64_RES) != 0 || BothViews(view) || reserved != 0) return ERROR_INVALID_PARAMETER;
        return DeleteKey(state, key, subKey);
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classLength, FILETIME* lastWriteTime) {
    if (host::forwarder != nullptr) {
        return host::forwarder->EnumKey(key, index, name, nameLength, reserved, keyClass, classLength, lastWriteTime);
    }
    return Call("RegEnumKeyExW", key, nullptr, nullptr, [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if ((target.rights & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
        if (name == nullptr || nameLength == nullptr || (keyClass != nullptr && classLength == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        Key* child = target.key->ChildAt(index);
        if (child == nullptr) return ERROR_NO_MORE_ITEMS;
        const std::u16string_view childName = child->Name();
        if (childName.size() >= *nameLength) return ERROR_MORE_DATA;
        std::copy(childName.begin(), childName.end(), name);
        name[childName.size()] = 0;
        *nameLength = static_cast<DWORD>(childName.size());
        if (keyClass != nullptr) {
            if (*classLength == 0) return ERROR_MORE_DATA;
            keyClass[0] = 0;
        }
        if (classLength != nullptr) *classLength = 0;
        if (lastWriteTime != nullptr) *lastWriteTime = kLastWriteTime;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorLength, FILETIME* lastWriteTime) {
    if (host::forwarder != nullptr) {
        return host::forwarder->QueryInfoKey(key, keyClass, classLength, reserved, subKeys, maxSubKeyLength,
                                             maxClassLength, values, maxValueNameLength, maxValueLength,
                                             securityDescriptorLength, lastWriteTime);
    }
    return Call("RegQueryInfoKeyW", key, nullptr, nullptr, [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if ((target.rights & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
        if (keyClass != nullptr && classLength == nullptr) return ERROR_INVALID_PARAMETER;
        if (keyClass != nullptr) {
            if (*classLength == 0) return ERROR_MORE_DATA;
            keyClass[0] = 0;
        }
        if (classLength != nullptr) *classLength = 0;
        const Key& k = *target.key;
        if (subKeys != nullptr) *subKeys = static_cast<DWORD>(k.ChildCount());
        if (maxSubKeyLength != nullptr) {
            std::size_t longest = 0;
            k.ForEachChild([&](const Key* child) { longest = std::max(longest, child->Name().size()); });
            *maxSubKeyLength = static_cast<DWORD>(longest);
        }
        if (maxClassLength != nullptr) *maxClassLength = 0;
        if (values != nullptr) *values = static_cast<DWORD>(k.ValueCount());
        if (maxValueNameLength != nullptr || maxValueLength != nullptr) {
            std::size_t longestName = 0;
            std::size_t longestData = 0;
            for (std::size_t i = 0; i < k.ValueCount(); ++i) {
                const host::registry::Value* value = k.ValueAt(i);
                longestName = std::max(longestName, value->Name().size());
                longestData = std::max(longestData, value->Data().size());
            }
            if (maxValueNameLength != nullptr) *maxValueNameLength = static_cast<DWORD>(longestName);
            if (maxValueLength != nullptr) *maxValueLength = static_cast<DWORD>(longestData);
        }
        if (securityDescriptorLength != nullptr) *securityDescriptorLength = 0;
        if (lastWriteTime != nullptr) *lastWriteTime = kLastWriteTime;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    if (host::forwarder != nullptr) return host::forwarder->SetValue(key, valueName, reserved, type, data, size);
    return Call("RegSetValueExW", key, nullptr, valueName != nullptr ? valueName : u"", [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if ((target.rights & KEY_SET_VALUE) == 0 || target.key->denyWrites) return ERROR_ACCESS_DENIED;
        if (Units(valueName) > host::registry::kMaxValueNameUnits || (data == nullptr && size != 0)) {
            return ERROR_INVALID_PARAMETER;
        }
        const std::u16string_view name = valueName != nullptr ? std::u16string_view(valueName) : std::u16string_view();
        target.key->SetValue(name, type, std::span<const BYTE>(data, size));
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
    if (host::forwarder != nullptr) return host::forwarder->DeleteValue(key, valueName);
    return Call("RegDeleteValueW", key, nullptr, valueName != nullptr ? valueName : u"", [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if ((target.rights & KEY_SET_VALUE) == 0 || target.key->denyWrites) return ERROR_ACCESS_DENIED;
        const std::u16string_view name = valueName != nullptr ? std::u16string_view(valueName) : std::u16string_view();
        return target.key->DeleteValue(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
    if (host::forwarder != nullptr) return host::forwarder->QueryValue(key, valueName, reserved, type, data, size);
    return Call("RegQueryValueExW", key, nullptr, valueName != nullptr ? valueName : u"", [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if ((target.rights & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
        if (data != nullptr && size == nullptr) return ERROR_INVALID_PARAMETER;
        const std::u16string_view name = valueName != nullptr ? std::u16string_view(valueName) : std::u16string_view();
        const auto* value = target.key->FindValue(name);
        if (value == nullptr) return ERROR_FILE_NOT_FOUND;
        if (type != nullptr) *type = value->Type();
        const DWORD needed = static_cast<DWORD>(value->Data().size());
        LSTATUS status = ERROR_SUCCESS;
        if (data != nullptr) {
            if (*size < needed) {
                status = ERROR_MORE_DATA;
            } else if (needed != 0) {
                std::memcpy(data, value->Data().data(), needed);
            }
        }
        if (size != nullptr) *size = needed;
        return status;
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataLength) {
    if (host::forwarder != nullptr) {
        return host::forwarder->EnumValue(key, index, valueName, valueNameLength, reserved, type, data, dataLength);
    }
    return Call("RegEnumValueW", key, nullptr, nullptr, [&](State& state) -> LSTATUS {
        Target target;
        if (const LSTATUS status = Resolve(state, key, target)) return status;
        if ((target.rights & KEY_QUERY_VALUE) == 0) return ERROR_ACCESS_DENIED;
        if (valueName == nullptr || valueNameLength == nullptr || (data != nullptr && dataLength == nullptr)) {
            return ERROR_INVALID_PARAMETER;
        }
        const auto* value = target.key->ValueAt(index);
        if (value == nullptr) return ERROR_NO_MORE_ITEMS;
        const std::u16string_view storedName = value->Name();
        if (storedName.size() >= *valueNameLength) return ERROR_MORE_DATA;
        std::copy(storedName.begin(), storedName.end(), valueName);
        valueName[storedName.size()] = 0;
        *valueNameLength = static_cast<DWORD>(storedName.size());
        if (type != nullptr) *type = value->Type();
        const DWORD needed = static_cast<DWORD>(value->Data().size());
        LSTATUS status = ERROR_SUCCESS;
        if (data != nullptr) {
            if (*dataLength < needed) {
                status = ERROR_MORE_DATA;
            } else if (needed != 0) {
                std::memcpy(data, value->Data().data(), needed);
            }
        }
        if (dataLength != nullptr) *dataLength = needed;
        return status;
    });
}

}  // namespace platform
