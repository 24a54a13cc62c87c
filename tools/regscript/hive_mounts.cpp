// Registry hive files mounted into the host registry for one command: keys are brought in from a hive
// as registry calls reach them, and the run's changes are written back to the hive through libhivex.
#include "tools/regscript/hive_mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "engine/runner/script_tables.h"
#include "platform/host/host_control.h"
#include "platform/host/registry/registry_text.h"
#include "platform/win_api.h"
#include "tools/regscript/file_lock.h"
#include "tools/regscript/hive_cells.h"
#include "tools/regscript/hive_file.h"
#include "tools/regscript/text_files.h"

namespace regscript {

using namespace platform;

namespace {

// A hive mounted here is treated as a SYSTEM hive, by its mount point alone: Open then requires a
// Select key and maps the current control set.
constexpr std::u16string_view kSystemMountPoint = u"HKEY_LOCAL_MACHINE\\SYSTEM";
constexpr std::u16string_view kCurrentControlSet = u"CurrentControlSet";
constexpr std::uint32_t kMaxControlSet = 999;
constexpr LSTATUS kErrorRegistryCorrupt = 1015;  // ERROR_REGISTRY_CORRUPT
// One more than the longest key name: KeyNameFault accepts 255 units and refuses 256.
constexpr DWORD kKeyNameUnits = 256;
constexpr int kChildRefused = 3;  // the child that writes a hive refused a change: its line says why
// Once this much of the child's output is kept, the parent goes on reading but stores no more.
constexpr std::size_t kChildReportBytes = 4096;
constexpr std::size_t kValueNameUnits = 16383;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Utf8(std::u16string_view text) { return host::Utf8FromUtf16(text); }

// Names are matched as the registry matches them, every stored unit counted: a hive's "System" followed
// by a NUL is another key than "System", as its length field says.
bool SameName(std::u16string_view a, std::u16string_view b) { return host::CompareRegistryNames(a, b) == 0; }

// Orders by the same comparison that SameName uses, so a lookup in a map or set finds a name
// however its case is written.
struct CaseLess {
    bool operator()(const std::u16string& a, const std::u16string& b) const { return host::CompareRegistryNames(a, b) < 0; }
};

// A name as a message shows it: a NUL and other control characters as <U+XXXX>.
std::string Shown(std::u16string_view name) {
    std::u16string visible;
    for (const char16_t unit : name) {
        if (unit >= 0x20 && unit != 0x7F) {
            visible.push_back(unit);
            continue;
        }
        // The longest code, such as <U+FFFF>, takes 8 characters and a NUL, so it fits in the 12.
        char code[12];
        std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(unit));
        visible += host::Utf16FromUtf8(code);
    }
    return Utf8(visible);
}

// Why the registry cannot hold `name` as a key name, or null.
const char* KeyNameFault(std::u16string_view name) {
    if (name.empty()) return "an empty name";
    if (name.size() >= kKeyNameUnits) return "a name longer than 255 units";
    if (name.find(u'\\') != std::u16string_view::npos) return "a backslash in its name";
    return nullptr;
}

// The part of a name that libhivex, which takes names as NUL-terminated strings, sees of it.
std::u16string_view UpToNul(std::u16string_view name) { return name.substr(0, name.find(u'\0')); }

// A key path relative to its mount point: "" for the mount point itself.
std::u16string Below(const std::u16string& parent, std::u16string_view name) {
    // The result has no leading backslash: "" and "Select" give "Select", "A" and "B" give "A\B".
    // FullPath and the keys of `loaded` rely on this form.
    return parent.empty() ? std::u16string(name) : parent + u'\\' + std::u16string(name);
}

// Empty parts are dropped, so "A\\B\" gives "A" and "B". The parts are views into `path`, and the
// string behind it has to outlive them.
std::vector<std::u16string_view> Components(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    while (!path.empty()) {
        const std::size_t cut = path.find(u'\\');
        if (cut != 0) parts.push_back(path.substr(0, cut));
        if (cut == std::u16string_view::npos) break;
        path.remove_prefix(cut + 1);
    }
    return parts;
}

bool IsDelete(std::string_view function) { return function == "RegDeleteKeyW" || function == "RegDeleteKeyExW"; }

// Order counts, and names are compared unit by unit, so a value name that differs only in case
// makes the lists differ. ReadBack uses the same strict test on the new file.
bool SameValues(const std::vector<HiveValue>& a, const std::vector<HiveValue>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].data != b[i].data) return false;
    }
    return true;
}

// Gives null when no name matches, also for an empty list. The pointer is into `values` and holds
// only while that vector is left unchanged.
const HiveValue* FindValue(const std::vector<HiveValue>& values, std::u16string_view name) {
    for (const HiveValue& value : values) {
        if (SameName(value.name, name)) return &value;
    }
    return nullptr;
}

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
    // Both lists start empty, so nothing from an earlier call is left in them when the key cannot
    // be opened.
    values.clear();
    children.clear();
    // The registry functions take NUL-terminated names: a path with a NUL would name another key.
    if (fullPath.find(u'\0') != std::u16string::npos) return false;
    // A path without a backslash names a root key: the whole of it goes to the table, and `rest`
    // stays empty.
    const std::size_t slash = fullPath.find(u'\\');
    const HKEY root = RootKeyTable(std::u16string(fullPath.substr(0, slash)).c_str());
    const std::u16string rest = slash == std::u16string::npos ? std::u16string() : fullPath.substr(slash + 1);
    HKEY key = nullptr;
    if (root == nullptr || RegOpenKeyExW(root, rest.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    // The longest name and data are asked for first, so that one pair of buffers serves every
    // value. The name length leaves out the terminating NUL, hence the one added below.
    DWORD longestName = 0;
    DWORD longestData = 0;
    bool ok = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                               &longestData, nullptr, nullptr) == ERROR_SUCCESS;
    std::vector<char16_t> name(longestName + 1);
    std::vector<BYTE> data(longestData);
    for (DWORD index = 0; ok; ++index) {
        // Both sizes are set again for each value, because the call replaces them with the lengths
        // it found. Otherwise a short value would shrink the room offered to the next.
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD dataBytes = static_cast<DWORD>(data.size());
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type, data.data(), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS) break;
        // Any status but success or the end of the list stops the loop and makes the whole read
        // fail, so a partly read key is not taken for a complete one. The handle is closed either
        // way.
        ok = status == ERROR_SUCCESS;
        if (ok) values.push_back({std::u16string(name.data(), nameUnits), type, {data.begin(), data.begin() + dataBytes}});
    }
    char16_t childName[kKeyNameUnits + 1];
    for (DWORD index = 0; ok; ++index) {
        // `units` is the room going in and the name's length, without its NUL, coming out, so it
        // is reset for each subkey.
        DWORD units = kKeyNameUnits + 1;
        const LSTATUS status = RegEnumKeyExW(key, index, childName, &units, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ok = status == ERROR_SUCCESS;
        if (ok) children.emplace_back(childName, units);
    }
    static_cast<void>(RegCloseKey(key));
    return ok;
}

// The hive's keys and values as the host registry takes them in.
std::vector<host::LoadedValue> ToLoaded(const std::vector<HiveValue>& values) {
    std::vector<host::LoadedValue> loaded;
    loaded.reserve(values.size());
    for (const HiveValue& value : values) loaded.push_back({value.name, value.type, value.data});
    return loaded;
}

// A rename changes the folder, not the file, so the folder itself is flushed to make the new name
// last through a crash.
bool SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

// One hive file and the part of it the run has reached.
struct HiveMount {
    // What the hive held when the key was brought in. It is not updated as the run goes on, since
    // Compare needs it as the "before" side.
    struct LoadedKey {
        HiveNode node = 0;
        std::vector<HiveChild> children;  // as the run sees them: the current control set as CurrentControlSet
        std::vector<HiveValue> values;
    };
    // One change to the hive, in the order it is made. A new key's parent is `node` when the hive
    // holds it, else the key added before it at the parent path.
    struct Change {
        // SetValues and Delete keep the changed key's own node in `node`, while Add keeps the
        // parent's, or 0 when the parent is itself new. `name` is the key's last component, and
        // SetValues leaves it empty.
        enum class Kind { SetValues, Delete, Add } kind;
        std::u16string path;  // below the mount point
        HiveNode node = 0;
        std::u16string name;
        std::vector<HiveValue> values;
    };

    std::u16string keyPath;  // the mount point, root spelled out
    std::string named;       // the hive as the command line names it
    std::string file;        // the hive, symbolic links resolved
    FileLock lock;
    HiveFile hive;
    // Kept until staging: CheckCells looks here before the library changes anything, and ReadBack
    // takes the count of dangling references here as its baseline.
    HiveCells cells;  // the file's bytes as opened
    bool system = false;
    std::u16string currentSet;  // "ControlSet002" under a SYSTEM hive
    // By path below the mount point, with "" for the mount point itself. A key missing here was
    // not reached by a call, so Compare takes it as unchanged.
    std::map<std::u16string, LoadedKey, CaseLess> loaded;
    std::string damage;  // the first read failure while the run went on
    bool toldAboutCurrentSet = false;
    std::vector<Change> changes;
    // The same changes as `changes`, but as registry text for ChangesText. Compare and AddNew fill
    // both together, so a new kind of change needs an entry in each.
    host::registry_text::Document changesDocument;
    // Empty when there is nothing to remove: Stage sets it as soon as the file exists, and Publish
    // and Discard clear it.
    std::string staged;  // the new file written beside the hive

    std::u16string FullPath(const std::u16string& below) const { return below.empty() ? keyPath : keyPath + u'\\' + below; }

    // `others`: the hives mounted before this one.
    [[nodiscard]] bool Parse(const std::string& mountOption, const std::vector<const HiveMount*>& others,
                             std::string& error);
    // Once the hive is locked.
    [[nodiscard]] bool Open(std::string& error);
    [[nodiscard]] bool FindCurrentSet(std::string& error);
    [[nodiscard]] bool Load(const std::u16string& below, HiveNode node, std::string& error);
    // Below the mount point, the parts of `fullPath`; false when it is not at or below it.
    [[nodiscard]] bool Split(std::u16string_view fullPath, std::vector<std::u16string_view>& parts) const;
    // Brings in every key of `parts` the hive holds; `reached` is how many it holds.
    [[nodiscard]] bool Reach(const std::vector<std::u16string_view>& parts, std::size_t& reached, std::string& error);
    LSTATUS OnCall(const host::RegistryCall& call);
    // Compare and AddNew record the run's changes below `below`; false with `error` when they cannot be
    // read back or libhivex could not make them as they are.
    [[nodiscard]] bool Compare(const std::u16string& below, const LoadedKey& key, std::string& error);
    [[nodiscard]] bool AddNew(const std::u16string& below, HiveNode parent, const std::u16string& name,
                              const std::vector<HiveChild>& siblings, std::string& error);
    [[nodiscard]] bool Writable(const std::u16string& below, const std::vector<HiveValue>& values, std::string& error) const;
    [[nodiscard]] bool Apply(std::string& error);
    // The cells the changes make the library free, checked before it is given them.
    [[nodiscard]] bool CheckCells(std::string& error);
    // Applies the changes and writes the hive to `temporary` in a child process, so that the library
    // stopping the process on a cell it finds damaged stops only the child.
    [[nodiscard]] bool WriteInChild(const std::string& temporary, std::string& error);
    // Reads `temporary` back: whole, opened by the library, and every changed key as the run left it.
    [[nodiscard]] bool ReadBack(const std::string& temporary, std::string& error) const;
};

bool HiveMount::Parse(const std::string& mountOption, const std::vector<const HiveMount*>& others,
                      std::string& error) {
    // The first equals sign divides the option, so the file name may hold others.
    const auto equals = mountOption.find('=');
    const std::u16string key = host::Utf16FromUtf8(mountOption.substr(0, equals));
    named = mountOption.substr(equals + 1);
    const auto parts = Components(key);
    const HKEY root = parts.empty() ? nullptr : RootKeyTable(std::u16string(parts[0]).c_str());
    // Components drops empty parts, so a doubled or trailing backslash would still leave two
    // parts; both are looked for in the text itself. By the time key.back() runs, the test for two
    // parts has shown that `key` is not empty.
    if (root == nullptr || parts.size() != 2 || key.find(u"\\\\") != std::u16string::npos || key.back() == u'\\') {
        error = "--hive " + mountOption + ": a hive is mounted one level below a root key, such as HKEY_LOCAL_MACHINE\\SYSTEM";
        return false;
    }
    // The root is written with its full name, however the option gave it, because Split compares
    // it with the full names that calls carry.
    keyPath = std::u16string(RootKeyFullName(root)) + u'\\' + std::u16string(parts[1]);
    for (const HiveMount* other : others) {
        if (SameName(other->keyPath, keyPath)) {
            error = "--hive " + mountOption + ": that key has a hive mounted already";
            return false;
        }
    }
    // Checked before locking: this run's own lock on the file would never be let go.
    struct stat namedStatus {};
    // A file that cannot be examined is passed over here; Open reports a missing one. Device and
    // inode are compared rather than names, so a symbolic link to a mounted file is caught too.
    if (::stat(named.c_str(), &namedStatus) == 0) {
        for (const HiveMount* other : others) {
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

// Runs under the lock, and in order: the file's kind is checked first, then the library opens it,
// then the bytes are read again for the cell checks. A failure leaves the hive file unwritten.
bool HiveMount::Open(std::string& error) {
    file = lock.Target();
    if (!lock.FileExists()) {
        error = named + ": no such file (regscript hive new makes one)";
        return false;
    }
    if (!S_ISREG(lock.Status().st_mode)) {
        error = named + ": not a regular file";
        return false;
    }
    // Publish renames a new file over one name. With two names, the other would keep the old
    // contents.
    if (lock.Status().st_nlink > 1) {
        error = named + ": the file has more than one name (hard link); replacing it would split them";
        return false;
    }
    // Leftover temporary files are cleared only now, with the hive's lock held.
    RemoveDeadTemporaries(lock);
    if (!hive.Open(file, error)) return false;
    std::string bytes;
    bool missing = false;
    if (!ReadWholeFile(file, bytes, missing, error)) return false;
    if (!cells.Read(std::move(bytes), error)) {
        error = named + ": a damaged hive: " + error + "; the file is left as it is";
        return false;
    }
    // Decided before any key is loaded, since Load renames the current control set according to
    // it.
    system = SameName(keyPath, kSystemMountPoint);
    if (system && !FindCurrentSet(error)) {
        error = named + ": " + error + "; the file is left as it is";
        return false;
    }
    return true;
}

// Works out which numbered control set the hive calls current and checks that it exists.
// Everything later depends on `currentSet`: the renaming in Load, the refusal in OnCall and the
// way back in ReadBack.
bool HiveMount::FindCurrentSet(std::string& error) {
    std::vector<HiveChild> rootChildren;
    if (!hive.Children(hive.Root(), rootChildren, error)) return false;
    const HiveChild* select = nullptr;
    for (const HiveChild& child : rootChildren) {
        if (SameName(child.name, kCurrentControlSet)) {
            error = "the hive holds a key named CurrentControlSet, which Windows makes at boot and a SYSTEM hive never "
                    "holds: it is damaged or not a SYSTEM hive";
            return false;
        }
        if (SameName(child.name, u"Select")) select = &child;
    }
    // Without a Select key the list stays empty, so FindValue gives null and the hive is refused
    // by the same test as one without Current.
    std::vector<HiveValue> values;
    if (select != nullptr && !hive.Values(select->node, values, error)) return false;
    const HiveValue* current = FindValue(values, u"Current");
    if (current == nullptr || current->type != REG_DWORD || current->data.size() != 4) {
        error = "no Select\\Current (a REG_DWORD naming the current control set): not a SYSTEM hive";
        return false;
    }
    // The bytes are stored lowest first: 02 00 00 00 is 2, which "%03u" turns into "002" and so
    // into ControlSet002. The top byte is widened to unsigned before its shift, because 0x80
    // shifted by 24 does not fit a signed int.
    const std::uint32_t number = current->data[0] | (current->data[1] << 8) | (current->data[2] << 16) |
                                 (static_cast<std::uint32_t>(current->data[3]) << 24);
    char digits[16];
    std::snprintf(digits, sizeof digits, "%03u", number);
    currentSet = u"ControlSet" + host::Utf16FromUtf8(digits);
    // The range is tested as well as the name: 0 or 1000 is refused even if the hive holds a
    // ControlSet000 or ControlSet1000.
    const bool present = number >= 1 && number <= kMaxControlSet &&
                         std::any_of(rootChildren.begin(), rootChildren.end(),
                                     [&](const HiveChild& child) { return SameName(child.name, currentSet); });
    if (!present) {
        error = "Select\\Current is " + std::to_string(number) + ", but the hive holds no " + Utf8(currentSet);
        return false;
    }
    return true;
}

// Brings one key into the host registry: its values and the names of its subkeys, but not what the
// subkeys hold. Reach loads those one level at a time as calls go deeper, so a large hive is not
// read whole.
bool HiveMount::Load(const std::u16string& below, HiveNode node, std::string& error) {
    LoadedKey key;
    key.node = node;
    if (!hive.Children(node, key.children, error) || !hive.Values(node, key.values, error)) return false;
    // The renaming comes before the names are collected, so the registry, `loaded` and Compare all
    // know the set as CurrentControlSet. The node still points to the numbered key in the hive.
    if (system && below.empty()) {
        for (HiveChild& child : key.children) {
            if (SameName(child.name, currentSet)) child.name = kCurrentControlSet;
        }
    }
    std::vector<std::u16string> names;
    names.reserve(key.children.size());
    for (const HiveChild& child : key.children) {
        // One subkey the registry cannot hold fails the load of its parent, even if the run would
        // not have opened that subkey. Leaving it out would make Compare see it as deleted.
        if (const char* fault = KeyNameFault(child.name)) {
            error = file + ": the key " + Utf8(FullPath(below)) + " holds a subkey with " + fault + " ('" +
                    Shown(child.name) + "'), which the registry cannot hold";
            return false;
        }
        names.push_back(child.name);
    }
    for (const HiveValue& value : key.values) {
        // A name of 16383 units passes, one of 16384 is refused.
        if (value.name.size() > kValueNameUnits) {
            error = file + ": the key " + Utf8(FullPath(below)) + " holds a value with a name longer than " +
                    std::to_string(kValueNameUnits) + " units, which the registry cannot hold";
            return false;
        }
    }
    if (!host::LoadRegistryKey(FullPath(below), ToLoaded(key.values), names)) {
        error = file + ": " + Utf8(FullPath(below)) + ": a key or value name the registry refuses";
        return false;
    }
    // Recorded only once the registry has accepted the key, so each entry in `loaded` has a
    // counterpart there for Compare to read.
    loaded.emplace(below, std::move(key));
    return true;
}

// For a hive at HKEY_LOCAL_MACHINE\SYSTEM, the path HKEY_LOCAL_MACHINE\SYSTEM\Select leaves
// "Select", and the mount point itself leaves no parts. The parts are views into `fullPath`, so
// the caller keeps that string alive while using them.
bool HiveMount::Split(std::u16string_view fullPath, std::vector<std::u16string_view>& parts) const {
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

// Walks down from the mount point, loading what is not loaded yet. Mount has to have loaded the
// mount point first, or the lookup of "" throws.
bool HiveMount::Reach(const std::vector<std::u16string_view>& parts, std::size_t& reached, std::string& error) {
    std::u16string below;
    for (reached = 0; reached < parts.size(); ++reached) {
        // The reference stays good although Load adds to `loaded` further down: inserting into a
        // std::map moves no existing entry.
        const LoadedKey& parent = loaded.at(below);
        const auto child = std::find_if(parent.children.begin(), parent.children.end(),
                                        [&](const HiveChild& c) { return SameName(c.name, parts[reached]); });
        // Not an error: the path may name a key the run is about to create. `reached` tells the
        // caller how far the hive goes.
        if (child == parent.children.end()) return true;
        // Built from the hive's spelling of the name, not the caller's, so messages and recorded
        // paths show the key as the hive has it.
        const std::u16string path = Below(below, child->name);
        // A key is handed to the registry once. A key the run has deleted or changed stays in
        // `loaded`, so a later call does not bring the hive's contents back over it.
        if (loaded.find(path) == loaded.end()) {
            const HiveNode node = child->node;
            if (!Load(path, node, error)) return false;
        }
        below = path;
    }
    return true;
}

// Called through the registry hook. ERROR_SUCCESS lets the call go on and anything else is the
// status it fails with. All keys on the path are loaded here, before the registry looks for them.
LSTATUS HiveMount::OnCall(const host::RegistryCall& call) {
    std::vector<std::u16string_view> parts;
    // A close passes before the damage test, so handles can still be closed after a read has
    // failed.
    if (call.function == "RegCloseKey" || !Split(call.path, parts)) return ERROR_SUCCESS;
    // The set is in the registry only as CurrentControlSet. A call by its numbered name would find
    // nothing, or create a second key for the same place in the hive, so it is refused and the
    // reason is printed once for each hive.
    if (system && !parts.empty() && SameName(parts[0], currentSet)) {
        if (!toldAboutCurrentSet) {
            std::fprintf(stderr, "regscript: %s\\%s is the current control set of %s; it is reached as %s\\CurrentControlSet\n",
                         Utf8(keyPath).c_str(), Utf8(currentSet).c_str(), file.c_str(), Utf8(keyPath).c_str());
            toldAboutCurrentSet = true;
        }
        return ERROR_ACCESS_DENIED;
    }
    // Compare starts by reading the mount point, so that key has to last through the run. The
    // current control set has to stay because Select\Current names it.
    if (IsDelete(call.function) &&
        (parts.empty() || (system && parts.size() == 1 && SameName(parts[0], kCurrentControlSet)))) {
        return ERROR_ACCESS_DENIED;
    }
    std::size_t reached = 0;
    std::string error;
    // The first read failure is kept, and from then on every call at or below this mount point
    // fails, apart from closes and the refusals above. Unmount finds `damage` set and gives up the
    // write-back.
    if (!damage.empty() || !Reach(parts, reached, error)) {
        if (damage.empty()) damage = error;
        return kErrorRegistryCorrupt;
    }
    return ERROR_SUCCESS;
}

// libhivex writes a key's values by NUL-terminated names: a value whose name holds a NUL would come
// back under another name, so a key with one keeps its values as the hive has them or is refused.
bool HiveMount::Writable(const std::u16string& below, const std::vector<HiveValue>& values, std::string& error) const {
    for (const HiveValue& value : values) {
        if (value.name.find(u'\0') != std::u16string::npos) {
            error = file + ": the values of " + Utf8(FullPath(below)) + " cannot be written back: the value '" +
                    Shown(value.name) + "' holds a NUL, which libhivex cannot write";
            return false;
        }
    }
    return true;
}

// Records the changes between a key brought in from the hive and the host registry's key at its path.
bool HiveMount::Compare(const std::u16string& below, const LoadedKey& key, std::string& error) {
    std::vector<HiveValue> values;
    std::vector<std::u16string> children;
    if (!ReadHostKey(FullPath(below), values, children)) {
        error = "the run's changes to " + file + " could not be read back";
        return false;
    }
    // `changes` takes the full new list, because the library replaces a key's values as a whole,
    // while the text takes only the differences. If A=1, B=2 becomes A=1, B=3, C=4, the change
    // carries three values and the text section only B and C.
    if (!SameValues(values, key.values)) {
        if (!Writable(below, values, error)) return false;
        changes.push_back({Change::Kind::SetValues, below, key.node, {}, values});
        host::registry_text::KeySection section;
        section.path = FullPath(below);
        for (const HiveValue& value : values) {
            const HiveValue* before = FindValue(key.values, value.name);
            if (before == nullptr || before->type != value.type || before->data != value.data) {
                section.values.push_back(EntryOf(value));
            }
        }
        // Values that are gone appear in the text as removals. `changes` needs no entry for them,
        // since they are simply absent from the new list.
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
    // Both sets ignore case, so a subkey deleted and made again as "FOO" in place of "Foo" is
    // compared as the same key, not recorded as a deletion and an addition.
    const std::set<std::u16string, CaseLess> left(children.begin(), children.end());
    std::set<std::u16string, CaseLess> old;
    for (const HiveChild& child : key.children) {
        old.insert(child.name);
        const std::u16string path = Below(below, child.name);
        if (left.count(child.name) == 0) {
            // One entry covers the whole subtree, so what was loaded below the deleted key is not
            // visited.
            changes.push_back({Change::Kind::Delete, path, child.node, child.name, {}});
            host::registry_text::KeySection removal;
            removal.path = FullPath(path);
            removal.remove = true;
            changesDocument.keys.push_back(std::move(removal));
        } else if (const auto reached = loaded.find(path); reached != loaded.end()) {
            if (!Compare(path, reached->second, error)) return false;
        }
    }
    for (const std::u16string& name : children) {
        if (old.count(name) == 0 && !AddNew(Below(below, name), key.node, name, key.children, error)) return false;
    }
    return true;
}

// Records a key the hive does not hold, then everything below it. `parent` is the node of a key in
// the hive, or 0 when the parent is new as well.
bool HiveMount::AddNew(const std::u16string& below, HiveNode parent, const std::u16string& name,
                       const std::vector<HiveChild>& siblings, std::string& error) {
    // libhivex finds an existing subkey by its name up to a NUL, and refuses to add one it finds.
    for (const HiveChild& sibling : siblings) {
        // A hive may hold "System" with a NUL after it, 7 units, while the run adds "System", 6
        // units. They are two keys to the registry but the same name to the library. The
        // difference in length shows that a NUL is what sets them apart.
        if (sibling.name.size() != name.size() && SameName(UpToNul(sibling.name), UpToNul(name))) {
            error = file + ": cannot add the key " + Utf8(FullPath(below)) + ": the hive holds '" + Shown(sibling.name) +
                    "' beside it, which libhivex takes for the same name";
            return false;
        }
    }
    std::vector<HiveValue> values;
    std::vector<std::u16string> children;
    if (!ReadHostKey(FullPath(below), values, children)) {
        error = "the run's changes to " + file + " could not be read back";
        return false;
    }
    if (!Writable(below, values, error)) return false;
    // The section is added even when the key has no values, so an empty new key still appears in
    // the text.
    host::registry_text::KeySection section;
    section.path = FullPath(below);
    for (const HiveValue& value : values) section.values.push_back(EntryOf(value));
    changesDocument.keys.push_back(std::move(section));
    // The values are moved from, so this comes after the loop that copies them into the section.
    // It also comes before the subkeys are visited: Apply needs each parent added before its
    // children.
    changes.push_back({Change::Kind::Add, below, parent, name, std::move(values)});
    for (const std::u16string& child : children) {
        // Node 0 tells Apply to look the parent up by its path. The list of siblings is empty
        // because the hive holds nothing below a new key.
        if (!AddNew(Below(below, child), 0, child, {}, error)) return false;
    }
    return true;
}

// Makes the recorded changes in the library's copy of the hive in memory; the file is written by
// the CommitTo that follows. WriteInChild runs it in the child only, so the parent's `hive` stays
// as it was opened.
bool HiveMount::Apply(std::string& error) {
    std::map<std::u16string, HiveNode, CaseLess> added;
    for (const Change& change : changes) {
        switch (change.kind) {
            case Change::Kind::SetValues:
                if (!hive.SetValues(change.node, change.values, error)) return false;
                break;
            case Change::Kind::Delete:
                if (!hive.DeleteKey(change.node, error)) return false;
                break;
            case Change::Kind::Add: {
                // For the new key "Software\New\Sub" with node 0, the parent is looked up in
                // `added` as "Software\New". The entry is there because AddNew records a parent
                // first; if that order were broken, at() would throw.
                const std::size_t slash = change.path.rfind(u'\\');
                const HiveNode parent =
                    change.node != 0 ? change.node : added.at(change.path.substr(0, slash == std::u16string::npos ? 0 : slash));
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

// Runs in the parent before the fork, on the bytes as they were opened, so damage in a place the
// changes touch is reported with the key's path before the library works on it.
bool HiveMount::CheckCells(std::string& error) {
    for (const Change& change : changes) {
        bool sound = true;
        switch (change.kind) {
            case Change::Kind::SetValues:
                sound = cells.CheckValuesReplaced(change.node, error);
                break;
            case Change::Kind::Delete:
                sound = cells.CheckDeleted(change.node, error);
                break;
            case Change::Kind::Add:
                // A key whose parent is also new touches no existing cell through that parent, so
                // there is nothing to check. The topmost new key has already had its parent
                // checked.
                sound = change.node == 0 || cells.CheckChildAdded(change.node, error);
                break;
        }
        if (!sound) {
            error = file + ": " + Utf8(FullPath(change.path)) + " cannot be changed, the hive is damaged there: " + error;
            return false;
        }
    }
    return true;
}

bool HiveMount::WriteInChild(const std::string& temporary, std::string& error) {
    int channel[2];
    // Close-on-exec keeps the pipe out of any program started meanwhile. A stray copy of the write
    // end would hold back the end of file that the parent waits for.
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        error = SystemError("cannot start writing " + temporary);
        return false;
    }
    // Text still in stdio buffers would be copied into the child by the fork and might come out
    // twice.
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's own death is the report: no handler of the parent's may turn it into something else.
        for (const int deadly : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::signal(deadly, SIG_DFL);
        ::dup2(channel[1], STDERR_FILENO);
        // From here the child reports on its standard error, which is now the pipe, so its own
        // message and anything the library prints reach the parent the same way. It leaves through
        // _exit, which runs none of the parent's exit handlers or destructors.
        std::string why;
        const bool written = Apply(why) && hive.CommitTo(temporary, why);
        if (!written) {
            why += '\n';
            static_cast<void>(::write(STDERR_FILENO, why.data(), why.size()));
        }
        ::_exit(written ? 0 : kChildRefused);
    }
    ::close(channel[1]);
    // The parent's write end is closed by now, and has to be: while it is open, the read loop
    // below would not see the end of file.
    if (child < 0) {
        ::close(channel[0]);
        error = SystemError("cannot start writing " + temporary);
        return false;
    }
    std::string said;
    char buffer[4096];
    // Reads to the end before waiting for the child, which would otherwise block on a full pipe
    // while the parent waits for it.
    for (;;) {
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        // The limit is tested before the append, so with 4095 bytes kept one more full buffer
        // still goes in, for 8191 at most. Later output is read and dropped.
        if (said.size() < kChildReportBytes) said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    // A signal can interrupt the wait; trying again collects the child's status and leaves no
    // zombie behind.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A message without a newline is taken whole, since find then gives npos.
    const std::string firstLine = said.substr(0, said.find('\n'));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    // With this status the first line is a complete message of the child's own. Any other ending
    // is described by its signal or exit status, for instance "signal 6" for SIGABRT, with the
    // first line added if there is one.
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildRefused) {
        error = firstLine;
    } else {
        error = file + ": libhivex stopped while writing the new hive (" +
                (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit status " + std::to_string(WEXITSTATUS(status))) +
                (firstLine.empty() ? std::string() : ": " + firstLine) + ")";
    }
    return false;
}

// Checks the file on disk, not the library's memory: first its cells, then that the library can
// open it, then each recorded change by path.
bool HiveMount::ReadBack(const std::string& temporary, std::string& error) const {
    std::string bytes;
    bool missing = false;
    HiveCells written;
    if (!ReadWholeFile(temporary, bytes, missing, error)) return false;
    if (!written.Read(std::move(bytes), error)) {
        error = "the new hive for " + file + " is damaged: " + error;
        return false;
    }
    // Dangling references the hive had from the start are tolerated, but no new ones. If the old
    // file had 2, a new one with 2 passes, and one with 3 fails with a message naming 1 cell.
    if (written.DanglingReferences() > cells.DanglingReferences()) {
        error = "the new hive for " + file + " would name " +
                std::to_string(written.DanglingReferences() - cells.DanglingReferences()) + " cells that it does not hold";
        return false;
    }
    HiveFile reopened;
    if (!reopened.Open(temporary, error)) {
        error = "the new hive for " + file + " cannot be read again: " + error;
        return false;
    }
    for (const Change& change : changes) {
        // The key at the change's path, the current control set under its own name.
        HiveNode node = reopened.Root();
        const auto parts = Components(change.path);
        // The nodes in `changes` belong to the old file, so each key is found again by name from
        // the new root. The walk stops with node 0 at the first part that is missing.
        for (std::size_t i = 0; node != 0 && i < parts.size(); ++i) {
            // With ControlSet002 current, the recorded path "CurrentControlSet\Services" is looked
            // up as "ControlSet002\Services". Only the first part is translated; the name further
            // down is an ordinary key.
            const std::u16string_view part = system && i == 0 && SameName(parts[0], kCurrentControlSet)
                                                 ? std::u16string_view(currentSet)
                                                 : parts[i];
            std::vector<HiveChild> children;
            if (!reopened.Children(node, children, error)) return false;
            const auto found =
                std::find_if(children.begin(), children.end(), [&](const HiveChild& child) { return SameName(child.name, part); });
            node = found == children.end() ? 0 : found->node;
        }
        std::vector<HiveValue> values;
        // A deleted key has to be missing. A changed or added one has to exist with the same
        // values in the same order, so a lost or reordered value fails too.
        const bool asLeft = change.kind == Change::Kind::Delete
                                ? node == 0
                                : node != 0 && reopened.Values(node, values, error) && SameValues(values, change.values);
        if (!asLeft) {
            error = "the new hive for " + file + " does not hold " + Utf8(FullPath(change.path)) + " as the run left it";
            return false;
        }
    }
    return true;
}

HiveMounts::HiveMounts() = default;

// The hook holds a pointer to this object, so it is taken out before the object goes. Files that
// were staged but not published are deleted.
HiveMounts::~HiveMounts() {
    if (hooked) host::SetRegistryFaultHook({});
    Discard();
}

// Options are taken one by one and each is compared with those before it. On a failure the earlier
// mounts stay in the list, with nothing locked or opened yet.
bool HiveMounts::Parse(const std::vector<std::string>& mountOptions, std::string& error) {
    for (const std::string& mountOption : mountOptions) {
        auto mount = std::make_unique<HiveMount>();
        std::vector<const HiveMount*> others;
        for (const auto& other : mounts) others.push_back(other.get());
        if (!mount->Parse(mountOption, others, error)) return false;
        mounts.push_back(std::move(mount));
    }
    return true;
}

// The requests point at the locks inside the mounts, so the mounts have to stay in place until the
// locks are taken.
void HiveMounts::AddLockRequests(std::vector<LockRequest>& requests) {
    for (const auto& mount : mounts) requests.push_back({mount->named, &mount->lock});
}

// The steps build on each other: parsing fills the list of mounts, the locks come from that list,
// and the hives are read only while locked. All locks are asked for in one call.
bool HiveMounts::Open(const std::vector<std::string>& mountOptions, std::chrono::milliseconds lockWait,
                      std::string& error) {
    std::vector<LockRequest> requests;
    if (!Parse(mountOptions, error)) return false;
    AddLockRequests(requests);
    return AcquireInOrder(requests, lockWait, error) && Open(error);
}

bool HiveMounts::Open(std::string& error) {
    for (const auto& mount : mounts) {
        if (!mount->Open(error)) return false;
    }
    return true;
}

// True for a mount point and for any path below it, whether or not the hive holds such a key.
bool HiveMounts::Covers(std::string_view keyPath) const {
    std::vector<std::u16string_view> parts;
    const std::u16string path = host::Utf16FromUtf8(keyPath);
    return std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) { return mount->Split(path, parts); });
}

void HiveMounts::Clear() {
    for (const auto& mount : mounts) {
        // The text has a single section such as [-HKEY_LOCAL_MACHINE\SYSTEM], which deletes the
        // mount point with everything under it. The result is not looked at.
        static_cast<void>(host::ImportRegistryText(std::string(host::registry_text::kHeader) + "\n\n[-" + Utf8(mount->keyPath) + "]\n"));
    }
}

// Loads each mount point itself before the hook goes in, because Reach starts from that entry.
bool HiveMounts::Mount(std::string& error) {
    for (const auto& mount : mounts) {
        if (!mount->Load(u"", mount->hive.Root(), error)) {
            return false;
        }
    }
    if (!mounts.empty()) {
        host::SetRegistryFaultHook([this](const host::RegistryCall& call) {
            for (const auto& mount : mounts) {
                // A path lies under at most one mount, since Parse accepts only distinct keys one
                // level below a root. The other mounts answer ERROR_SUCCESS, and the first other
                // status ends the search.
                if (const LSTATUS status = mount->OnCall(call)) return status;
            }
            return LSTATUS{ERROR_SUCCESS};
        });
        hooked = true;
    }
    return true;
}

// Loads the path without a registry call by the script. A path outside all mounts is left alone
// and is no error.
bool HiveMounts::BringIn(std::string_view keyPath, std::string& error) {
    const std::u16string path = host::Utf16FromUtf8(keyPath);
    for (const auto& mount : mounts) {
        std::vector<std::u16string_view> parts;
        if (!mount->Split(path, parts)) continue;
        std::size_t reached = 0;
        if (!mount->Reach(parts, reached, error)) return false;
        // A path through the numbered name of the current control set ends here as well, since
        // Load gave that key the name CurrentControlSet.
        if (reached != parts.size()) {
            error = "--deny-write " + std::string(keyPath) + ": the hive " + mount->file + " does not hold this key";
            return false;
        }
    }
    return true;
}

bool HiveMounts::Unmount(std::string& error) {
    // The hook goes first, so the registry calls that Compare makes to read the result do not pass
    // through OnCall.
    if (hooked) host::SetRegistryFaultHook({});
    hooked = false;
    for (const auto& mount : mounts) {
        // The run's result cannot be relied on after a read failure, as some of its calls were
        // failed because of it. The changes are not recorded.
        if (!mount->damage.empty()) {
            error = mount->damage + "; the file is left as it is";
            return false;
        }
        if (!mount->Compare(u"", mount->loaded.at(u""), error)) {
            error += "; the file is left as it is";
            return false;
        }
    }
    // Only when every hive has been compared, since this removes the keys that Compare reads. From
    // here on, `changes` and `changesDocument` hold the result.
    Clear();
    return true;
}

// Mount points count too, so a mounted hive that no call has touched adds 1.
std::size_t HiveMounts::KeysBroughtIn() const {
    std::size_t keys = 0;
    for (const auto& mount : mounts) keys += mount->loaded.size();
    return keys;
}

// Needs Unmount to have run, which fills the documents. The sections of all hives are joined in
// the order of mounting.
bool HiveMounts::ChangesText(std::string& text, std::string& error) const {
    text.clear();
    host::registry_text::Document all;
    for (const auto& mount : mounts) {
        all.keys.insert(all.keys.end(), mount->changesDocument.keys.begin(), mount->changesDocument.keys.end());
    }
    // Without changes the text stays empty, rather than a header with no sections.
    if (all.keys.empty()) return true;
    std::string written;
    if (!host::registry_text::Write(all, written, error)) return false;
    // Without the header line and the blank line after it: the sections follow the registry file's.
    text = written.substr(host::registry_text::kHeader.size() + 2);
    return true;
}

// Prepares new files for all changed hives before Publish replaces the first, so a failure in one
// leaves them all as they were.
bool HiveMounts::Stage(std::string& error) {
    for (const auto& mount : mounts) {
        if (mount->changes.empty()) continue;
        const std::string folder = FolderOf(mount->file);
        std::string temporary = TemporaryPattern(mount->lock);
        // mkstemp creates the file, so the name is taken before the child writes to it. It lies
        // beside the hive, where a rename can replace the hive in one step.
        const int fd = ::mkstemp(temporary.data());
        if (fd < 0) {
            error = SystemError("cannot create a new file in " + folder);
            Discard();
            return false;
        }
        ::close(fd);
        // Set before anything is written, so that Discard finds the file whichever later step
        // fails.
        mount->staged = temporary;
        // The order matters: cells are checked before the library touches them, and the file is
        // read back only once the child has ended well.
        bool ok = mount->CheckCells(error) && mount->WriteInChild(temporary, error) && mount->ReadBack(temporary, error);
        if (ok) {
            const int written = ::open(temporary.c_str(), O_RDWR | O_CLOEXEC);
            // The new file takes over the old one's permissions. The mask drops the file type
            // bits, so 0100640 becomes 0640. The flush comes before the rename, so the hive's name
            // does not point to data that is not on disk yet.
            ok = written >= 0 && ::fchmod(written, mount->lock.Status().st_mode & 07777) == 0 && ::fsync(written) == 0;
            // Built before the close, which could change errno.
            if (!ok) error = SystemError("cannot write " + temporary);
            if (written >= 0) ::close(written);
        }
        if (!ok) {
            error += "; " + mount->file + " is left as it is";
            Discard();
            return false;
        }
    }
    return true;
}

// Needs a successful Stage. Hives are replaced one after another: if one fails, those before it
// keep their new contents, and Discard removes only the files not yet renamed.
bool HiveMounts::Publish(std::string& error) {
    for (const auto& mount : mounts) {
        if (mount->staged.empty()) continue;
        if (::rename(mount->staged.c_str(), mount->file.c_str()) != 0) {
            error = SystemError("cannot replace " + mount->file);
            Discard();
            return false;
        }
        // The temporary name is gone after the rename, so it is cleared before the next step can
        // fail and call Discard.
        mount->staged.clear();
        if (!SyncFolder(FolderOf(mount->file))) {
            error = SystemError("cannot flush the folder of " + mount->file);
            Discard();
            return false;
        }
    }
    return true;
}

// Clearing the name makes a second call harmless, which matters because the destructor calls this
// after Stage or Publish may have done so.
void HiveMounts::Discard() {
    for (const auto& mount : mounts) {
        if (!mount->staged.empty()) ::unlink(mount->staged.c_str());
        mount->staged.clear();
    }
}

}  // namespace regscript
