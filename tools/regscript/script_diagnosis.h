// Finds where a malformed script stops the engine's walk, and what the walk expected there.
//
// The engine reports every malformed script as DISP_E_EXCEPTION and nothing more. This dry walk reads
// the expanded text again with the engine's token rules and the same walk in the same mode, touching no
// registry, and stops where the engine's walk stops. Only unregister mode depends on the registry (a
// block under a key that does not open is read in RecoveryMode, which reads past malformed entries);
// for it the walk is told which keys existed before the run.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace regscript {

// The keys of a registry state, as full paths ("HKEY_LOCAL_MACHINE\\SYSTEM"), compared without case.
class KeyPresence {
public:
    // The keys named by the `[PATH]` lines of an export.
    [[nodiscard]] static KeyPresence FromExport(std::string_view exportText);
    [[nodiscard]] bool Exists(const std::u16string& path) const;
    [[nodiscard]] bool HasSubkeys(const std::u16string& path) const;
    void Remove(const std::u16string& path);

private:
    std::vector<std::u16string> paths;
};

// Where a malformed script stops the walk: an offset in the expanded text, what was expected there,
// and for an unclosed quote the offset of its opening apostrophe.
struct Malformation {
    std::size_t stop = 0;
    std::string message;
    std::optional<std::size_t> quoteStart;
};

// Walks `expanded` as the engine's RunScript does in the given mode and returns where the walk stops on
// a malformed script, or nothing when it would not stop on one. `keys` (unregister mode only) are the
// keys present before the run; null walks as if every key opened.
[[nodiscard]] std::optional<Malformation> FindMalformation(const std::u16string& expanded, bool registerMode,
                                                           KeyPresence* keys);

}  // namespace regscript
