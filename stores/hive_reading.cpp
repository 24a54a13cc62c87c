// One mounted hive as the run reads it: the file locked, opened once with its logs, recovered when
// dirty, a SYSTEM hive's current control set found, and its keys brought into the host registry as
// calls reach them, each read and checked as it is reached.
#include <sys/stat.h>

#include <cstdio>
#include <set>

#include "engine/runner/script_tables.h"
#include "stores/hive_mount.h"
#include "stores/new_file.h"

namespace regscript {

using namespace platform;
using namespace hive_store;

namespace {

// Why the registry cannot hold `name` as a key name, or null.
const char* KeyNameFault(std::u16string_view name) {
    if (name.empty()) return "an empty name";
    if (name.size() >= kKeyNameUnits) return "a name longer than 255 units";
    if (name.find(u'\\') != std::u16string_view::npos) return "a backslash in its name";
    return nullptr;
}

bool IsDelete(std::string_view function) { return function == "RegDeleteKeyW" || function == "RegDeleteKeyExW"; }

// Whether a call reads the subkeys of the key it names: counting and listing them, and deleting the
// key, which is refused while it has any.
bool NeedsSubkeys(std::string_view function) {
    return IsDelete(function) || function == "RegEnumKeyExW" || function == "RegQueryInfoKeyW";
}

// The hive's keys and values as the host registry takes them in.
std::vector<host::LoadedValue> ToLoaded(const std::vector<HiveValue>& values) {
    std::vector<host::LoadedValue> loaded;
    loaded.reserve(values.size());
    for (const HiveValue& value : values) loaded.push_back({value.name, value.type, value.data});
    return loaded;
}

}  // namespace

bool HiveReading::Parse(const std::string& mountOption, const std::vector<const HiveReading*>& others,
                      std::string& error) {
    const auto equals = mountOption.find('=');
    const std::u16string key = host::Utf16FromUtf8(mountOption.substr(0, equals));
    named = mountOption.substr(equals + 1);
    const auto parts = Components(key);
    const HKEY root = parts.empty() ? nullptr : RootKeyTable(std::u16string(parts[0]).c_str());
    if (root == nullptr || parts.size() != 2 || key.find(u"\\\\") != std::u16string::npos || key.back() == u'\\') {
        error = "--hive " + mountOption + ": a hive is mounted one level below a root key, such as HKEY_LOCAL_MACHINE\\SYSTEM";
        return false;
    }
    keyPath = std::u16string(RootKeyFullName(root)) + u'\\' + std::u16string(parts[1]);
    for (const HiveReading* other : others) {
        if (SameName(other->keyPath, keyPath)) {
            error = "--hive " + mountOption + ": that key has a hive mounted already";
            return false;
        }
    }
    // Checked before locking: this run's own lock on the file would never be let go.
    struct stat namedStatus {};
    if (::stat(named.c_str(), &namedStatus) == 0) {
        for (const HiveReading* other : others) {
            struct stat otherStatus {};
            if (::stat(other->named.c_str(), &otherStatus) == 0 && otherStatus.st_dev == namedStatus.st_dev &&
                otherStatus.st_ino == namedStatus.st_ino) {
                error = "--hive " + mountOption + ": that file is mounted already";
                return false;
            }
        }
    }
    return true;
}

bool HiveReading::Open(std::string& error) {
    file = lock.Target();
    if (!lock.FileExists()) {
        error = named + ": no such file (regscript hive new makes one)";
        return false;
    }
    if (!S_ISREG(lock.Status().st_mode)) {
        error = named + ": not a regular file";
        return false;
    }
    // Killed runs of the design that replaced the file left temporaries beside it.
    RemoveDeadTemporaries(lock);
    HiveSource source;
    std::uint64_t fileBytes = 0;
    if (!files.Open(lock, file, error) || !files.Read(source, fileBytes, error) ||
        !hive.Open(std::move(source), fileBytes, file, error)) {
        return false;
    }
    hive.SetWriteTime(FileTimeNow());
    system = SameName(keyPath, kSystemMountPoint);
    if (system && !FindCurrentSet(error)) {
        error += "; the file is left as it is";
        return false;
    }
    return true;
}

bool HiveReading::FindCurrentSet(std::string& error) {
    HiveChild real;
    HiveChild select;
    if (!hive.FindChild(hive.Root(), kCurrentControlSet, real, error) || !hive.FindChild(hive.Root(), u"Select", select, error)) {
        return false;
    }
    if (real.node != 0) {
        error = file + ": the hive holds a key named CurrentControlSet, which Windows makes at boot and a SYSTEM hive never "
                "holds: it is damaged or not a SYSTEM hive";
        return false;
    }
    std::vector<HiveValue> values;
    if (select.node != 0 && !hive.Values(select.node, values, error)) return false;
    const HiveValue* current = FindValue(values, u"Current");
    if (current == nullptr || current->type != REG_DWORD || current->data.size() != 4) {
        error = file + ": no Select\\Current (a REG_DWORD naming the current control set): not a SYSTEM hive";
        return false;
    }
    const std::uint32_t number = current->data[0] | (current->data[1] << 8) | (current->data[2] << 16) |
                                 (static_cast<std::uint32_t>(current->data[3]) << 24);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03u", number);
    currentSet = u"ControlSet" + host::Utf16FromUtf8(digits);
    HiveChild set;
    if (number >= 1 && number <= kMaxControlSet && !hive.FindChild(hive.Root(), currentSet, set, error)) return false;
    if (set.node == 0) {
        error = file + ": Select\\Current is " + std::to_string(number) + ", but the hive holds no " + Utf8(currentSet);
        return false;
    }
    return true;
}

bool HiveReading::Load(const std::u16string& below, HiveNode node, std::string& error) {
    LoadedKey key;
    key.node = node;
    if (!hive.Values(node, key.values, error)) return false;
    for (const HiveValue& value : key.values) {
        if (value.name.size() > kValueNameUnits) {
            error = file + ": the key " + Utf8(FullPath(below)) + " holds a value with a name longer than " +
                    std::to_string(kValueNameUnits) + " units, which the registry cannot hold";
            return false;
        }
    }
    if (!host::LoadRegistryKey(FullPath(below), ToLoaded(key.values), {})) {
        error = file + ": " + Utf8(FullPath(below)) + ": a key or value name the registry refuses";
        return false;
    }
    loaded.emplace(below, std::move(key));
    return true;
}

bool HiveReading::SubkeyNamesFit(const std::u16string& below, const std::vector<std::u16string>& names, std::string& error) const {
    for (const std::u16string& name : names) {
        if (const char* fault = KeyNameFault(name)) {
            error = file + ": the key " + Utf8(FullPath(below)) + " holds a subkey with " + fault + " ('" + ShownName(name) +
                    "'), which the registry cannot hold";
            return false;
        }
    }
    return true;
}

bool HiveReading::Lookup(const std::u16string& below, LoadedKey& parent, std::u16string_view name, HiveChild& child,
                         std::string& error) {
    child = {};
    if (const HiveChild* known = FindChild(parent.children, name)) {
        child = *known;
        return true;
    }
    const bool root = system && below.empty();
    // The current control set is reached as CurrentControlSet only.
    if (parent.complete || parent.absent.count(name) != 0 || (root && SameName(name, currentSet))) return true;
    const std::u16string_view stored = root && SameName(name, kCurrentControlSet) ? std::u16string_view(currentSet) : name;
    std::vector<std::u16string> namesRead;
    if (!hive.FindChild(parent.node, stored, child, error, &namesRead) || !SubkeyNamesFit(below, namesRead, error)) return false;
    if (child.node == 0) {
        parent.absent.emplace(name);
        return true;
    }
    if (root && SameName(child.name, currentSet)) child.name = kCurrentControlSet;
    parent.children.push_back(child);
    return true;
}

bool HiveReading::Complete(const std::u16string& below, std::string& error) {
    LoadedKey& key = loaded.at(below);
    if (key.complete) return true;
    std::vector<HiveChild> all;
    if (!hive.Children(key.node, all, error)) return false;
    // Known already, or hidden from the lookups by a list out of order: the run keeps seeing those as
    // the lookups found them.
    std::set<std::u16string, CaseLess> seen = key.absent;
    for (const HiveChild& child : key.children) seen.insert(child.name);
    std::vector<std::u16string> names;
    for (HiveChild& child : all) {
        if (system && below.empty() && SameName(child.name, currentSet)) child.name = kCurrentControlSet;
        if (seen.count(child.name) != 0) continue;
        names.push_back(child.name);
        key.children.push_back(std::move(child));
    }
    if (!SubkeyNamesFit(below, names, error)) return false;
    if (!host::LoadRegistryKey(FullPath(below), {}, names)) {
        error = file + ": " + Utf8(FullPath(below)) + ": a key or value name the registry refuses";
        return false;
    }
    key.complete = true;
    return true;
}

bool HiveReading::Split(std::u16string_view fullPath, std::vector<std::u16string_view>& parts) const {
    parts = Components(fullPath);
    const auto mountParts = Components(keyPath);
    if (parts.size() < mountParts.size()) return false;
    for (std::size_t i = 0; i < mountParts.size(); ++i) {
        // Calls name their root in full, so the root compares as written.
        if (!SameName(parts[i], mountParts[i])) return false;
    }
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(mountParts.size()));
    return true;
}

bool HiveReading::Reach(const std::vector<std::u16string_view>& parts, std::size_t& reached, std::u16string& path,
                        std::string& error) {
    path.clear();
    for (reached = 0; reached < parts.size(); ++reached) {
        HiveChild child;
        if (!Lookup(path, loaded.at(path), parts[reached], child, error)) return false;
        if (child.node == 0) return true;
        const std::u16string below = Below(path, child.name);
        if (loaded.find(below) == loaded.end() && !Load(below, child.node, error)) return false;
        path = below;
    }
    return true;
}

LSTATUS HiveReading::OnCall(const host::RegistryCall& call) {
    std::vector<std::u16string_view> parts;
    if (call.function == "RegCloseKey" || !Split(call.path, parts)) return ERROR_SUCCESS;
    if (system && !parts.empty() && SameName(parts[0], currentSet)) {
        if (!toldAboutCurrentSet) {
            std::fprintf(stderr, "regscript: %s\\%s is the current control set of %s; it is reached as %s\\CurrentControlSet\n",
                         Utf8(keyPath).c_str(), Utf8(currentSet).c_str(), file.c_str(), Utf8(keyPath).c_str());
            toldAboutCurrentSet = true;
        }
        return ERROR_ACCESS_DENIED;
    }
    if (IsDelete(call.function) &&
        (parts.empty() || (system && parts.size() == 1 && SameName(parts[0], kCurrentControlSet)))) {
        return ERROR_ACCESS_DENIED;
    }
    std::size_t reached = 0;
    std::u16string path;
    std::string error;
    if (!damage.empty() || !Reach(parts, reached, path, error) ||
        (reached == parts.size() && NeedsSubkeys(call.function) && !Complete(path, error))) {
        if (damage.empty()) damage = error;
        return kErrorRegistryCorrupt;
    }
    return ERROR_SUCCESS;
}

}  // namespace regscript
