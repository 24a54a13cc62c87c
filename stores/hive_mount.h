// One hive mounted by the hive store (hive_mounts.h): what the run reads of it, and what the run changed
// there and how that is committed. Shared by the store's own files only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/registry/registry_text.h"
#include "platform/win_api.h"
#include "stores/file_lock.h"
#include "stores/hive_commit.h"
#include "stores/hive_file.h"

namespace regscript {
namespace hive_store {

constexpr std::u16string_view kSystemMountPoint = u"HKEY_LOCAL_MACHINE\\SYSTEM";
constexpr std::u16string_view kCurrentControlSet = u"CurrentControlSet";
constexpr std::uint32_t kMaxControlSet = 999;
constexpr platform::LSTATUS kErrorRegistryCorrupt = platform::ERROR_REGISTRY_CORRUPT;
constexpr platform::DWORD kKeyNameUnits = 256;
constexpr std::size_t kValueNameUnits = 16383;

inline std::string Utf8(std::u16string_view text) { return host::Utf8FromUtf16(text); }

// Names are matched as the registry matches them, every stored unit counted: a hive's "System" followed
// by a NUL is another key than "System", as its length field says.
inline bool SameName(std::u16string_view a, std::u16string_view b) { return host::CompareRegistryNames(a, b) == 0; }

struct CaseLess {
    using is_transparent = void;
    bool operator()(std::u16string_view a, std::u16string_view b) const { return host::CompareRegistryNames(a, b) < 0; }
};

using host::registry_text::ShownName;

// A key path relative to its mount point: "" for the mount point itself.
inline std::u16string Below(const std::u16string& parent, std::u16string_view name) {
    return parent.empty() ? std::u16string(name) : parent + u'\\' + std::u16string(name);
}

inline std::vector<std::u16string_view> Components(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    while (!path.empty()) {
        const std::size_t cut = path.find(u'\\');
        if (cut != 0) parts.push_back(path.substr(0, cut));
        if (cut == std::u16string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

inline const HiveChild* FindChild(const std::vector<HiveChild>& children, std::u16string_view name) {
    for (const HiveChild& child : children) {
        if (SameName(child.name, name)) return &child;
    }
    return nullptr;
}

inline const HiveValue* FindValue(const std::vector<HiveValue>& values, std::u16string_view name) {
    for (const HiveValue& value : values) {
        if (SameName(value.name, name)) return &value;
    }
    return nullptr;
}

}  // namespace hive_store

// One hive file and the part of it the run has reached: locked, opened once with its logs, recovered
// when dirty, and its keys brought into the host registry as calls reach them (hive_reading.cpp).
struct HiveReading {
    // A key brought in: its values, and of its subkeys those a lookup found (named as the run sees
    // them: the current control set as CurrentControlSet), or all of them once a call needed them.
    struct LoadedKey {
        HiveNode node = 0;
        std::vector<HiveChild> children;
        bool complete = false;  // `children` holds every subkey the hive lists
        // Names looked up and not found: a key the run makes under one of them is new to the hive.
        std::set<std::u16string, hive_store::CaseLess> absent;
        std::vector<HiveValue> values;
    };

    std::u16string keyPath;  // the mount point, root spelled out
    std::string named;       // the hive as the command line names it
    std::string file;        // the hive, symbolic links resolved
    FileLock lock;
    HiveFiles files;
    HiveFile hive;
    bool system = false;
    std::u16string currentSet;  // "ControlSet002" under a SYSTEM hive
    std::map<std::u16string, LoadedKey, hive_store::CaseLess> loaded;
    std::string damage;  // the first read failure while the run went on
    bool toldAboutCurrentSet = false;

    std::u16string FullPath(const std::u16string& below) const { return below.empty() ? keyPath : keyPath + u'\\' + below; }

    // `others`: the hives mounted before this one.
    [[nodiscard]] bool Parse(const std::string& mountOption, const std::vector<const HiveReading*>& others,
                             std::string& error);
    // Once the hive is locked.
    [[nodiscard]] bool Open(std::string& error);
    [[nodiscard]] bool FindCurrentSet(std::string& error);
    // Brings in the key at `below` with its values, none of its subkeys known yet.
    [[nodiscard]] bool Load(const std::u16string& below, HiveNode node, std::string& error);
    // The subkey `name` of the brought-in key `parent` at `below`, looked up in the hive unless known:
    // node 0 when the hive does not hold it (recorded, so that no later call searches again).
    [[nodiscard]] bool Lookup(const std::u16string& below, LoadedKey& parent, std::u16string_view name, HiveChild& child,
                              std::string& error);
    // False with `error` for a name of a subkey of the key at `below` that the registry cannot hold.
    [[nodiscard]] bool SubkeyNamesFit(const std::u16string& below, const std::vector<std::u16string>& names,
                                      std::string& error) const;
    // Brings in every subkey name of the key at `below`, for a call that counts, lists or deletes.
    [[nodiscard]] bool Complete(const std::u16string& below, std::string& error);
    // Below the mount point, the parts of `fullPath`; false when it is not at or below it.
    [[nodiscard]] bool Split(std::u16string_view fullPath, std::vector<std::u16string_view>& parts) const;
    // Brings in every key of `parts` the hive holds; `reached` is how many it holds, `path` the last
    // one's path below the mount point.
    [[nodiscard]] bool Reach(const std::vector<std::u16string_view>& parts, std::size_t& reached, std::u16string& path,
                             std::string& error);
    platform::LSTATUS OnCall(const host::RegistryCall& call);
};

// The same hive with what the run changed in it, worked out at the end of the run (hive_changes.cpp)
// and committed in place through a log (hive_commit.h).
struct HiveMount : HiveReading {
    // One change to the hive, in the order it is made. A new key's parent is `parent` when the hive
    // holds it, else the key added before it at the parent path; a deleted key is `node`.
    struct Change {
        enum class Kind { SetValues, Delete, Add } kind;
        std::u16string path;  // below the mount point
        HiveNode node = 0;
        HiveNode parent = 0;
        std::u16string name;
        std::vector<HiveValue> values;
    };

    std::vector<Change> changes;
    host::registry_text::Document changesDocument;
    HiveCommitPlan plan;
    bool planned = false;

    // Compare and AddNew record the run's changes below `below`; false with `error` when they cannot be
    // read back.
    [[nodiscard]] bool Compare(const std::u16string& below, const LoadedKey& key, std::string& error);
    [[nodiscard]] bool AddNew(const std::u16string& below, HiveNode parent, const std::u16string& name, std::string& error);
    // Makes the changes in memory.
    [[nodiscard]] bool Apply(std::string& error);
    // Reads every changed key back from the changed hive: each as the run left it.
    [[nodiscard]] bool ReadBack(std::string& error) const;
    // Apply, ReadBack and the commit's plan: everything short of writing.
    [[nodiscard]] bool Prepare(std::string& error);
    // Writes the plan; false with `error` saying what became of the hive.
    [[nodiscard]] bool Commit(CommitIo& io, std::string& error);
    // Forgets the plan, removing a log made for it.
    void Drop();
};

}  // namespace regscript
