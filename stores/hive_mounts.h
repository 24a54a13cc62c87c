// Registry hive files mounted into the host registry for one command: keys are brought in from a hive
// as registry calls reach them, and the run's changes are committed into the hive in place through a
// log beside it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stores/file_lock.h"
#include "stores/hive_commit_io.h"

namespace regscript {

struct HiveMount;

// A mounted hive's keys appear below its mount point (such as HKEY_LOCAL_MACHINE\SYSTEM) and nowhere
// else. A key is read from the hive the first time a registry call names it or a key below it, found
// by searching its parent's subkey list; of its own subkeys, those a call names appear as they are
// looked up, and all of them once a call counts, lists or deletes them. Under a SYSTEM hive the control
// set that Select\Current names appears as CurrentControlSet only: its own name (ControlSet002, say) is
// refused with ERROR_ACCESS_DENIED, so that the two names can never disagree. The mount point and the
// key CurrentControlSet itself cannot be deleted. Keys are brought in through the host registry's fault
// hook, which is the mounts' own from Mount to Unmount.
class HiveMounts {
public:
    HiveMounts();
    HiveMounts(const HiveMounts&) = delete;
    HiveMounts& operator=(const HiveMounts&) = delete;
    ~HiveMounts();

    // Reads the --hive values (KEY=FILE). False with a one-line `error` for a key that is not one level
    // below a root, or a key or file mounted twice.
    [[nodiscard]] bool Parse(const std::vector<std::string>& mountOptions, std::string& error);
    // Adds the lock each hive is to be held by, as registry files are held, to `requests`.
    void AddLockRequests(std::vector<LockRequest>& requests, LockKind kind);
    // Once the hives are locked: opens and checks each. False with a one-line `error` for a missing
    // file, a file that is not a hive or is damaged, and a SYSTEM hive whose current control set cannot
    // be found; no file is changed then.
    [[nodiscard]] bool Open(std::string& error);
    // Parse, lock (waiting at most `lockWait` for another run) and Open, for a run without a registry file.
    [[nodiscard]] bool Open(const std::vector<std::string>& mountOptions, std::chrono::milliseconds lockWait,
                            std::string& error);

    // Whether the full key path (any case) is a mount point or lies below one.
    [[nodiscard]] bool Covers(std::string_view keyPath) const;

    // Takes away whatever the host registry holds at and below the mount points.
    void Clear();
    // Puts the hives' root keys at the mount points and from now on brings keys in as calls reach them.
    [[nodiscard]] bool Mount(std::string& error);
    // Brings in the keys on the way to `keyPath` (below a mount point) so that protecting it protects
    // what the hive holds. False with `error` when the hive does not hold the key.
    [[nodiscard]] bool BringIn(std::string_view keyPath, std::string& error);

    // Stops bringing keys in, works out each hive's changes and takes the hives' keys out of the host
    // registry again. False with `error` when a hive turned out damaged while it was read.
    [[nodiscard]] bool Unmount(std::string& error);
    // How many keys were read from the hives so far.
    [[nodiscard]] std::size_t KeysBroughtIn() const;
    // How many bins were read from the hives so far.
    [[nodiscard]] std::size_t BinsRead() const;
    // The changes as registry-editor sections (no header), keys named as Windows shows them. False with
    // `error` naming a key or value name that the text cannot hold as it stands (a line break, an
    // unpaired surrogate): a hive holds such names, but the text would show another name.
    [[nodiscard]] bool ChangesText(std::string& text, std::string& error) const;

    // The shape every store has (the registry file's is RegistryFile): Stage makes each hive's changes
    // in memory, reads them back and plans their commit (its log opened or made, space reserved, the
    // file-size limit checked) without writing the hive; on failure nothing is left. Publish then
    // commits each hive in place through its log (through `io` when given); Discard forgets the plans.
    [[nodiscard]] bool Stage(std::string& error);
    [[nodiscard]] bool Publish(std::string& error);
    [[nodiscard]] bool Publish(CommitIo& io, std::string& error);
    void Discard();

private:
    std::vector<std::unique_ptr<HiveMount>> mounts;
    bool hooked = false;
};

}  // namespace regscript
