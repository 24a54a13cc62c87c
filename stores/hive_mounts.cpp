// Registry hive files mounted into the host registry for one command: keys are brought in from a hive
// as registry calls reach them, and the run's changes are committed into the hive in place.
// Each hive is a HiveMount (hive_mount.h); this is the store around them.
#include "stores/hive_mounts.h"

#include <algorithm>

#include "stores/hive_mount.h"

namespace regscript {

using namespace platform;
using namespace hive_store;

HiveMounts::HiveMounts() = default;

HiveMounts::~HiveMounts() {
    if (hooked) host::SetRegistryFaultHook({});
    Discard();
}

bool HiveMounts::Parse(const std::vector<std::string>& mountOptions, std::string& error) {
    for (const std::string& mountOption : mountOptions) {
        auto mount = std::make_unique<HiveMount>();
        std::vector<const HiveReading*> others;
        for (const auto& other : mounts) others.push_back(other.get());
        if (!mount->Parse(mountOption, others, error)) return false;
        mounts.push_back(std::move(mount));
    }
    return true;
}

void HiveMounts::AddLockRequests(std::vector<LockRequest>& requests, LockKind kind) {
    for (const auto& mount : mounts) requests.push_back({mount->named, &mount->lock, kind});
}

bool HiveMounts::Open(const std::vector<std::string>& mountOptions, std::chrono::milliseconds lockWait,
                      std::string& error) {
    std::vector<LockRequest> requests;
    if (!Parse(mountOptions, error)) return false;
    AddLockRequests(requests, LockKind::Exclusive);
    return AcquireInOrder(requests, lockWait, error) && Open(error);
}

bool HiveMounts::Open(std::string& error) {
    for (const auto& mount : mounts) {
        if (!mount->Open(error)) return false;
    }
    return true;
}

bool HiveMounts::Covers(std::string_view keyPath) const {
    std::vector<std::u16string_view> parts;
    const std::u16string path = host::Utf16FromUtf8(keyPath);
    return std::any_of(mounts.begin(), mounts.end(), [&](const auto& mount) { return mount->Split(path, parts); });
}

void HiveMounts::Clear() {
    for (const auto& mount : mounts) {
        static_cast<void>(host::ImportRegistryText(std::string(host::registry_text::kHeader) + "\n\n[-" + Utf8(mount->keyPath) + "]\n"));
    }
}

bool HiveMounts::Mount(std::string& error) {
    for (const auto& mount : mounts) {
        if (!mount->Load(u"", mount->hive.Root(), error)) {
            return false;
        }
    }
    if (!mounts.empty()) {
        host::SetRegistryFaultHook([this](const host::RegistryCall& call) {
            for (const auto& mount : mounts) {
                if (const LSTATUS status = mount->OnCall(call)) return status;
            }
            return LSTATUS{ERROR_SUCCESS};
        });
        hooked = true;
    }
    return true;
}

bool HiveMounts::BringIn(std::string_view keyPath, std::string& error) {
    const std::u16string path = host::Utf16FromUtf8(keyPath);
    for (const auto& mount : mounts) {
        std::vector<std::u16string_view> parts;
        if (!mount->Split(path, parts)) continue;
        std::size_t reached = 0;
        std::u16string below;
        if (!mount->Reach(parts, reached, below, error)) return false;
        if (reached != parts.size()) {
            error = "--deny-write " + std::string(keyPath) + ": the hive " + mount->file + " does not hold this key";
            return false;
        }
    }
    return true;
}

bool HiveMounts::Unmount(std::string& error) {
    if (hooked) host::SetRegistryFaultHook({});
    hooked = false;
    for (const auto& mount : mounts) {
        if (!mount->damage.empty()) {
            error = mount->damage + "; the file is left as it is";
            return false;
        }
        if (!mount->Compare(u"", mount->loaded.at(u""), error)) {
            error += "; the file is left as it is";
            return false;
        }
    }
    Clear();
    return true;
}

std::size_t HiveMounts::KeysBroughtIn() const {
    std::size_t keys = 0;
    for (const auto& mount : mounts) keys += mount->loaded.size();
    return keys;
}

std::size_t HiveMounts::BinsRead() const {
    std::size_t bins = 0;
    for (const auto& mount : mounts) bins += mount->hive.BinsRead();
    return bins;
}

bool HiveMounts::ChangesText(std::string& text, std::string& error) const {
    text.clear();
    host::registry_text::Document all;
    for (const auto& mount : mounts) {
        all.keys.insert(all.keys.end(), mount->changesDocument.keys.begin(), mount->changesDocument.keys.end());
    }
    if (all.keys.empty()) return true;
    std::string written;
    if (!host::registry_text::Write(all, written, error)) return false;
    // Without the header line and the blank line after it: the sections follow the registry file's.
    text = written.substr(host::registry_text::kHeader.size() + 2);
    return true;
}

bool HiveMounts::Stage(std::string& error) {
    for (const auto& mount : mounts) {
        // A dirty hive is written even without changes: afterwards its primary alone holds what the
        // logs recovered, for readers that ignore logs.
        if (mount->changes.empty() && !mount->files.Recovered().dirty) continue;
        if (!mount->Prepare(error)) {
            Discard();
            return false;
        }
    }
    return true;
}

bool HiveMounts::Publish(std::string& error) {
    SystemCommitIo io;
    return Publish(io, error);
}

bool HiveMounts::Publish(CommitIo& io, std::string& error) {
    for (const auto& mount : mounts) {
        if (!mount->planned) continue;
        if (!mount->Commit(io, error)) {
            Discard();
            return false;
        }
    }
    return true;
}

void HiveMounts::Discard() {
    for (const auto& mount : mounts) mount->Drop();
}

}  // namespace regscript
