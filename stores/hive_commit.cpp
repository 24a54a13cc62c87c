// What the run changed in one mounted hive, worked out by comparing the keys it read with the host
// registry, and its commit: the cells checked, the changes made and the new file written by libhivex in a
// child process, and that file read back before it may replace the hive.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "engine/runner/script_tables.h"
#include "stores/hive_mount.h"
#include "stores/text_files.h"

namespace regscript {

using namespace platform;
using namespace hive_store;

namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// The part of a name that libhivex, which takes names as NUL-terminated strings, sees of it.
std::u16string_view UpToNul(std::u16string_view name) { return name.substr(0, name.find(u'\0')); }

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
    const std::size_t slash = fullPath.find(u'\\');
    const HKEY root = RootKeyTable(std::u16string(fullPath.substr(0, slash)).c_str());
    const std::u16string rest = slash == std::u16string::npos ? std::u16string() : fullPath.substr(slash + 1);
    HKEY key = nullptr;
    if (root == nullptr || RegOpenKeyExW(root, rest.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD longestName = 0;
    DWORD longestData = 0;
    bool ok = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                               &longestData, nullptr, nullptr) == ERROR_SUCCESS;
    std::vector<char16_t> name(longestName + 1);
    std::vector<BYTE> data(longestData);
    for (DWORD index = 0; ok; ++index) {
        DWORD nameUnits = static_cast<DWORD>(name.size());
        DWORD dataBytes = static_cast<DWORD>(data.size());
        DWORD type = 0;
        const LSTATUS status = RegEnumValueW(key, index, name.data(), &nameUnits, nullptr, &type, data.data(), &dataBytes);
        if (status == ERROR_NO_MORE_ITEMS) break;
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

// libhivex writes a key's values by NUL-terminated names: a value whose name holds a NUL would come
// back under another name, so a key with one keeps its values as the hive has them or is refused.
bool HiveMount::Writable(const std::u16string& below, const std::vector<HiveValue>& values, std::string& error) const {
    for (const HiveValue& value : values) {
        if (value.name.find(u'\0') != std::u16string::npos) {
            error = file + ": the values of " + Utf8(FullPath(below)) + " cannot be written back: the value '" +
                    ShownName(value.name) + "' holds a NUL, which libhivex cannot write";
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
    if (values != key.values) {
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
    const std::set<std::u16string, CaseLess> left(children.begin(), children.end());
    std::set<std::u16string, CaseLess> old;
    for (const HiveChild& child : key.children) {
        old.insert(child.name);
        const std::u16string path = Below(below, child.name);
        if (left.count(child.name) == 0) {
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

bool HiveMount::AddNew(const std::u16string& below, HiveNode parent, const std::u16string& name,
                       const std::vector<HiveChild>& siblings, std::string& error) {
    // libhivex finds an existing subkey by its name up to a NUL, and refuses to add one it finds.
    for (const HiveChild& sibling : siblings) {
        if (sibling.name.size() != name.size() && SameName(UpToNul(sibling.name), UpToNul(name))) {
            error = file + ": cannot add the key " + Utf8(FullPath(below)) + ": the hive holds '" + ShownName(sibling.name) +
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
    host::registry_text::KeySection section;
    section.path = FullPath(below);
    for (const HiveValue& value : values) section.values.push_back(EntryOf(value));
    changesDocument.keys.push_back(std::move(section));
    changes.push_back({Change::Kind::Add, below, parent, name, std::move(values)});
    for (const std::u16string& child : children) {
        if (!AddNew(Below(below, child), 0, child, {}, error)) return false;
    }
    return true;
}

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
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        error = SystemError("cannot start writing " + temporary);
        return false;
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's own death is the report: no handler of the parent's may turn it into something else.
        for (const int deadly : {SIGABRT, SIGSEGV, SIGBUS, SIGILL, SIGFPE}) ::signal(deadly, SIG_DFL);
        ::dup2(channel[1], STDERR_FILENO);
        std::string why;
        const bool written = WriteHere(temporary, why);
        if (!written) {
            why += '\n';
            static_cast<void>(::write(STDERR_FILENO, why.data(), why.size()));
        }
        ::_exit(written ? 0 : kChildRefused);
    }
    ::close(channel[1]);
    if (child < 0) {
        ::close(channel[0]);
        error = SystemError("cannot start writing " + temporary);
        return false;
    }
    std::string said;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (said.size() < kChildReportBytes) said.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const std::string firstLine = said.substr(0, said.find('\n'));
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kChildRefused) {
        error = firstLine;
    } else {
        error = file + ": libhivex stopped while writing the new hive (" +
                (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit status " + std::to_string(WEXITSTATUS(status))) +
                (firstLine.empty() ? std::string() : ": " + firstLine) + ")";
    }
    return false;
}

bool HiveMount::WriteHere(const std::string& temporary, std::string& error) {
    return Apply(error) && hive.CommitTo(temporary, error);
}

bool HiveMount::ReadBack(const std::string& temporary, std::string& error) const {
    std::string bytes;
    bool missing = false;
    HiveCells written;
    if (!ReadWholeFile(temporary, bytes, missing, error)) return false;
    if (!written.Read(std::move(bytes), error)) {
        error = "the new hive for " + file + " is damaged: " + error;
        return false;
    }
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
        for (std::size_t i = 0; node != 0 && i < parts.size(); ++i) {
            const std::u16string_view part = system && i == 0 && SameName(parts[0], kCurrentControlSet)
                                                 ? std::u16string_view(currentSet)
                                                 : parts[i];
            std::vector<HiveChild> children;
            if (!reopened.Children(node, children, error)) return false;
            const HiveChild* found = FindChild(children, part);
            node = found == nullptr ? 0 : found->node;
        }
        std::vector<HiveValue> values;
        const bool asLeft = change.kind == Change::Kind::Delete
                                ? node == 0
                                : node != 0 && reopened.Values(node, values, error) && values == change.values;
        if (!asLeft) {
            error = "the new hive for " + file + " does not hold " + Utf8(FullPath(change.path)) + " as the run left it";
            return false;
        }
    }
    return true;
}

}  // namespace regscript
