// The host registry around one command: loaded from the registry file and the hives mounted in it,
// protected, traced, compared and written back.
#include "tools/regscript/registry_session.h"

#include <cstdio>
#include <string_view>

#include "engine/runner/script_tables.h"
#include "platform/host/host_control.h"
#include "stores/text_files.h"
#include "tools/regscript/results.h"

namespace regscript {
namespace {

// The key path with its root written in full, or empty when it does not start with a root key or has an
// empty component.
std::string NormalizedKeyPath(std::string_view path) {
    const auto slash = path.find('\\');
    const std::string_view root = path.substr(0, slash);
    const std::string_view rest = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (rest == "\\" || rest.find("\\\\") != std::string_view::npos || (!rest.empty() && rest.back() == '\\')) {
        return {};
    }
    const platform::LPCWSTR fullRoot = RootKeyFullName(RootKeyTable(host::Utf16FromUtf8(root).c_str()));
    if (fullRoot == nullptr) {
        return {};
    }
    return host::Utf8FromUtf16(fullRoot) + std::string(rest);
}

// Room for an export of about `bytes` bytes, so that the text is not grown (and for a moment held
// twice) while it is written: an eighth more, or a little more for a small one. A UTF-16 file's export
// in UTF-8 is shorter than the file.
std::size_t ExportSizeHint(std::size_t bytes) { return bytes + bytes / 8 + 4096; }

bool IsValueCall(std::string_view function) {
    return function == "RegSetValueExW" || function == "RegDeleteValueW" || function == "RegQueryValueExW" ||
           function == "RegEnumValueW";
}

std::string DescribeCall(const host::RegistryCall& call, platform::LSTATUS result) {
    std::string line(call.function);
    line += ' ';
    line += call.path.empty() ? std::string("(no key)") : host::Utf8FromUtf16(call.path);
    if (IsValueCall(call.function)) {
        line += call.valueName.empty() ? std::string(" @") : " \"" + host::Utf8FromUtf16(call.valueName) + "\"";
    }
    line += " -> " + std::to_string(result) + " (" + Win32CodeName(result) + ")";
    return line;
}

// Results a registration meets on its way without failing: a key or value looked for and not there, the
// end of an enumeration, a buffer to grow.
bool IsRefusal(platform::LSTATUS result) {
    return result != platform::ERROR_SUCCESS && result != platform::ERROR_FILE_NOT_FOUND &&
           result != platform::ERROR_NO_MORE_ITEMS && result != platform::ERROR_MORE_DATA;
}

}  // namespace

bool RegistrySession::LockFiles(std::string& error) {
    if (!hives.Parse(options.hives, error)) {
        return false;
    }
    // A dry run reads under shared locks: it waits for a run that writes the files, not for another reader.
    std::vector<LockRequest> requests;
    if (options.registryFile) {
        requests.push_back(registryFile.Request(*options.registryFile, options.dryRun));
    }
    hives.AddLockRequests(requests, options.dryRun ? LockKind::Shared : LockKind::Exclusive);
    return AcquireInOrder(requests, options.lockWait, error);
}

bool RegistrySession::Prepare(std::string& error) {
    host::ResetRegistry();
    if (!LockFiles(error)) {
        return false;
    }
    {
        std::string bytes;
        if (options.registryFile && !registryFile.Read(options.dryRun, bytes, error)) {
            return false;
        }
        std::string importError;
        if (!bytes.empty() && !host::ImportRegistryText(bytes, &importError)) {
            error = ShownText(*options.registryFile) + ": " + importError + " (the file is left as it is)";
            return false;
        }
        original.reserve(ExportSizeHint(bytes.size()));
    }
    // A file in UTF-16 can hold names that the UTF-8 export cannot (unpaired surrogates); such a
    // registry can still be run and kept unchanged, but neither compared nor written while they remain.
    originalExact = host::ExportRegistryTextExactly(original, &originalError);
    if (!originalExact) {
        original = host::ComparableRegistryText();
        originalError = (options.registryFile ? ShownText(*options.registryFile) + ": " : std::string()) + originalError;
    }
    if (!hives.Open(error)) {
        return false;
    }
    // What the file holds below a mount point stays in the file, out of the run's sight.
    hives.Clear();
    std::vector<std::string> hiveProtections;
    for (const std::string& key : options.denyWrites) {
        const std::string path = NormalizedKeyPath(key);
        if (path.empty()) {
            error = "--deny-write " + ShownText(key) + ": not a key path such as HKEY_LOCAL_MACHINE\\SYSTEM";
            return false;
        }
        if (hives.Covers(path)) {
            hiveProtections.push_back(path);
        } else {
            host::DenyWrites(path);
        }
    }
    before = originalExact ? host::ExportRegistryText() : host::ComparableRegistryText();
    protectionsAddedKeys = before != original;
    if (!protectionsAddedKeys) {
        before = std::string();  // the same as `original`
    }
    if (!hives.Mount(error)) {
        return false;
    }
    for (const std::string& path : hiveProtections) {
        if (!hives.BringIn(path, error)) {
            return false;
        }
        host::DenyWrites(path);
    }
    return true;
}

void RegistrySession::BeginCalls() {
    if (tracing) return;
    host::SetRegistryTraceHook([this](const host::RegistryCall& call, platform::LSTATUS result) {
        if (!options.trace && !(firstRefusal.empty() && IsRefusal(result))) return;
        const std::string line = ShownText(DescribeCall(call, result));
        if (firstRefusal.empty() && IsRefusal(result)) firstRefusal = line;
        if (options.trace) std::fprintf(stderr, "%s\n", line.c_str());
    });
    tracing = true;
}

void RegistrySession::EndCalls() {
    if (tracing) {
        host::SetRegistryTraceHook({});
        tracing = false;
    }
}

bool RegistrySession::Conclude(std::string& error) {
    EndCalls();
    if (!hives.Unmount(error)) {
        return false;
    }
    const bool needChanges = options.diff || protectionsAddedKeys;
    bool fileUnchanged = false;
    std::string after;
    after.reserve(ExportSizeHint(original.size()));
    if (!host::ExportRegistryTextExactly(after, &error)) {
        // A registry that holds the file's unwritable names just as it read them needs no writing.
        if (originalExact || needChanges || host::ComparableRegistryText() != original) {
            return false;
        }
        fileUnchanged = true;
    }
    std::string changes;
    if (needChanges && !originalExact) {
        error = originalError;
        return false;
    }
    if (needChanges && !host::DiffRegistryTextExactly(Before(), after, changes, &error)) {
        return false;
    }
    std::string hiveChanges;
    if (options.diff && !hives.ChangesText(hiveChanges, error)) {
        return false;
    }
    if (options.diff) {
        std::fwrite(changes.data(), 1, changes.size(), stdout);
        std::fwrite(hiveChanges.data(), 1, hiveChanges.size(), stdout);
        std::fflush(stdout);
    }
    if (options.dryRun) {
        return true;
    }
    // Every store's new file is complete on disk before any is renamed over its file: the hives', then
    // the registry file's; the registry file is replaced first.
    if (!hives.Stage(error)) {
        return false;
    }
    if (options.registryFile && !fileUnchanged) {
        std::string contents;
        if (!FileContents(std::move(after), changes, contents, error) ||
            (!(originalExact && contents == original) &&
             !(registryFile.Stage(contents, error) && registryFile.Publish(error)))) {
            hives.Discard();
            return false;
        }
    }
    return hives.Publish(error);
}

// A protected key that was missing had to be created for the run; the file gets the run's changes on top
// of what it held, not the keys the protection made. This leaves the host registry in the file's state.
bool RegistrySession::FileContents(std::string after, const std::string& changes, std::string& contents,
                                   std::string& error) const {
    if (!protectionsAddedKeys) {
        contents = std::move(after);
        return true;
    }
    after = std::string();
    host::ResetRegistry();
    if (!host::ImportRegistryText(original) || !host::ImportRegistryText(changes)) {
        error = "the run's changes could not be applied to " + ShownText(*options.registryFile) + "; it is left as it is";
        return false;
    }
    return host::ExportRegistryTextExactly(contents, &error);
}

}  // namespace regscript
