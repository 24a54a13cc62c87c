// The host registry around one command: loaded from the registry file and the hives mounted in it,
// protected, traced, compared and written back.
#pragma once

#include <string>

#include "tools/regscript/command_line.h"
#include "stores/hive_mounts.h"
#include "stores/registry_file.h"

namespace regscript {

class RegistrySession {
public:
    explicit RegistrySession(const RegistryOptions& options) : options(options) {}
    RegistrySession(const RegistrySession&) = delete;
    RegistrySession& operator=(const RegistrySession&) = delete;
    ~RegistrySession() { EndCalls(); }

    // Takes the registry file's lock (unless this is a dry run, which only reads) and the hives', in the
    // one order runs lock files in, empties the host registry, imports the file (a missing file leaves
    // it empty), mounts the hives and protects the --deny-write keys. False with a one-line `error` for
    // a lock not obtained, a file that is not a regular file (refused before any lock is taken), cannot
    // be read, is too large or is malformed; nothing is written back then. The locks are held until the
    // session ends.
    [[nodiscard]] bool Prepare(std::string& error);

    // Between these two every registry call is printed to standard error when tracing was asked for,
    // and the first call that failed otherwise than by finding nothing is kept.
    void BeginCalls();
    void EndCalls();
    // That call and its result ("RegCreateKeyExW HKEY_... -> 5 (ERROR_ACCESS_DENIED)"), or empty.
    [[nodiscard]] const std::string& FirstRefusal() const { return firstRefusal; }

    // The registry as the command found it (after protections were applied), in export form.
    [[nodiscard]] const std::string& Before() const { return protectionsAddedKeys ? before : original; }

    // Prints the changes when asked for and writes the registry back unless there is no registry file,
    // this is a dry run, or the registry ends as the file held it (the file then keeps its bytes); the
    // last use of the host registry. False with a one-line `error` when the changes or the file cannot
    // be written, among them a key or value name that a registry file cannot hold as it stands (a line
    // break, an unpaired surrogate); the file is then as it was and no changes are printed.
    [[nodiscard]] bool Conclude(std::string& error);

private:
    [[nodiscard]] bool FileContents(std::string after, const std::string& changes, std::string& contents,
                                    std::string& error) const;

    [[nodiscard]] bool LockFiles(std::string& error);

    const RegistryOptions& options;
    RegistryFile registryFile;
    HiveMounts hives;
    std::string original;  // the file's registry before the protections were applied
    bool originalExact = true;  // false: it holds a name the export cannot hold, named by originalError
    std::string originalError;
    std::string before;  // the registry after protections and hive mounts cleared it, when that differs
    bool protectionsAddedKeys = false;
    bool tracing = false;
    std::string firstRefusal;
};

}  // namespace regscript
