// Host-only controls of the host platform layer, for tests and host tools: the registry's state and
// text form, key protection, handle accounting, fault injection, tracing, and the other stand-ins'
// switches. Engine and module code never include this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win_api.h"

namespace host {

// ---- Registry state ---------------------------------------------------------------------------------
// Empties the registry (only the predefined roots remain), clears protections, fault and trace hooks.
// Handles still open become invalid. The open-handle count restarts at 0.
void ResetRegistry();

// Applies a registry-editor text document (UTF-8, or UTF-16LE with a byte-order mark) as an import:
// `[KEY]` creates keys and sets values, `[-KEY]` deletes a subtree, `"name"=-` deletes a value.
// The whole document is checked before anything changes: on a malformed line nothing changes, false is
// returned and *error (if given) reads "line N: what is wrong".
bool ImportRegistryText(std::string_view document, std::string* error = nullptr);

// Canonical registry-editor text (UTF-8, CRLF-free: lines end in LF) of the key at `keyPath` and
// everything below it, such as "HKEY_LOCAL_MACHINE\\SYSTEM"; an empty path exports every root.
// The header line, a blank line, then for every key (sorted case-insensitively, depth first) its
// `[PATH]` line, its values in the order they were first set, and a blank line. A missing key exports
// the header alone; in the export of every root, a root without values has no section of its own.
// A name holding a line break or an unpaired surrogate is written as it stands (the surrogate as
// U+FFFD) and does not read back the same.
std::string ExportRegistryText(std::string_view keyPath = {});
// The export of every root, refusing a registry that holds a key or value name the text cannot hold as
// it stands (a line break, an unpaired surrogate): false then, with *error (if given) naming it. The
// text is written into `text`'s storage: reserve about its length beforehand to spare regrowing it.
[[nodiscard]] bool ExportRegistryTextExactly(std::string& text, std::string* error = nullptr);
// A text of every root that differs whenever two registries differ, their names included: names the
// export cannot hold are written as bytes valid UTF-8 never holds. For comparing, not for reading.
std::string ComparableRegistryText();

// The registry-editor document that, imported into the state exported as `before`, gives the state
// exported as `after`: removed subtrees as `[-PATH]`, removed values as `"name"=-`. Empty when either
// text is not a valid export. Reads both texts once, a key at a time; linear in their sizes (and the
// values of each key).
std::string DiffRegistryText(std::string_view before, std::string_view after);
// The same, refusing names as ExportRegistryTextExactly does: false with *error (if given) naming the
// name, or saying why a text is not an export.
[[nodiscard]] bool DiffRegistryTextExactly(std::string_view before, std::string_view after, std::string& changes,
                                           std::string* error = nullptr);

// Brings one key in from elsewhere (a hive file): creates the key at the full path `keyPath` with what
// is missing above it, sets `values` there (name, type, data) and creates the subkeys named `subkeys`,
// ignoring protections and hooks; keys created take the protection of their parent. Existing keys and
// values of the same names are kept, values replaced. False, changing nothing, for a path or name the
// registry refuses.
struct LoadedValue {
    std::u16string name;
    platform::DWORD type = 0;
    std::vector<platform::BYTE> data;
};
bool LoadRegistryKey(std::u16string_view keyPath, const std::vector<LoadedValue>& values,
                     const std::vector<std::u16string>& subkeys);

// How the registry matches and orders key and value names: case folded, every unit counted (a NUL
// inside a name is part of it). Negative, zero or positive.
int CompareRegistryNames(std::u16string_view a, std::u16string_view b);

// Protects the key at `keyPath` (created if missing) and everything below it, now and later, as a
// non-administrator meets them: opening for write access, setting and deleting values, creating,
// and deleting keys there fail with ERROR_ACCESS_DENIED. Read access still works.
void DenyWrites(std::string_view keyPath);

// Number of key handles open now (predefined roots not counted).
std::size_t OpenHandleCount();

// ---- Fault injection and tracing --------------------------------------------------------------------
struct RegistryCall {
    std::uint64_t number;        // 1-based count of registry calls since the last reset
    std::string_view function;   // "RegOpenKeyExW", "RegCreateKeyExW", ...
    std::u16string path;         // full path of the key the call addresses (with its subkey), when known
    std::u16string valueName;    // value calls only
};

// Called before every registry call; a non-zero result makes the call fail with that code, changing
// nothing (a failed RegCloseKey still releases the handle). Pass an empty function to remove it.
// Registry calls that a hook makes itself are neither counted nor hooked.
void SetRegistryFaultHook(std::function<platform::LSTATUS(const RegistryCall&)> hook);
// Number of registry calls made since the last reset.
std::uint64_t RegistryCallCount();
// Called after every registry call with its result.
void SetRegistryTraceHook(std::function<void(const RegistryCall&, platform::LSTATUS result)> hook);

// ---- Registry forwarding ----------------------------------------------------------------------------
// The registry functions of a process whose registry lives in another process: while a forwarder is
// set, each of them is handed to it with its arguments as given, before the local registry, its hooks
// or its lock are touched. Unset (null): the local registry serves them.
class RegistryForwarder {
public:
    virtual ~RegistryForwarder() = default;
    virtual platform::LSTATUS OpenKey(platform::HKEY key, platform::LPCWSTR subKey, platform::DWORD options,
                                      platform::REGSAM access, platform::HKEY* result) = 0;
    virtual platform::LSTATUS CreateKey(platform::HKEY key, platform::LPCWSTR subKey, platform::DWORD reserved,
                                        platform::LPWSTR keyClass, platform::DWORD options, platform::REGSAM access,
                                        const platform::SECURITY_ATTRIBUTES* security, platform::HKEY* result,
                                        platform::DWORD* disposition) = 0;
    virtual platform::LSTATUS CloseKey(platform::HKEY key) = 0;
    virtual platform::LSTATUS DeleteKey(platform::HKEY key, platform::LPCWSTR subKey) = 0;
    virtual platform::LSTATUS DeleteKeyEx(platform::HKEY key, platform::LPCWSTR subKey, platform::REGSAM view,
                                          platform::DWORD reserved) = 0;
    virtual platform::LSTATUS EnumKey(platform::HKEY key, platform::DWORD index, platform::LPWSTR name,
                                      platform::DWORD* nameLength, platform::DWORD* reserved,
                                      platform::LPWSTR keyClass, platform::DWORD* classLength,
                                      platform::FILETIME* lastWriteTime) = 0;
    virtual platform::LSTATUS QueryInfoKey(platform::HKEY key, platform::LPWSTR keyClass,
                                           platform::DWORD* classLength, platform::DWORD* reserved,
                                           platform::DWORD* subKeys, platform::DWORD* maxSubKeyLength,
                                           platform::DWORD* maxClassLength, platform::DWORD* values,
                                           platform::DWORD* maxValueNameLength, platform::DWORD* maxValueLength,
                                           platform::DWORD* securityDescriptorLength,
                                           platform::FILETIME* lastWriteTime) = 0;
    virtual platform::LSTATUS SetValue(platform::HKEY key, platform::LPCWSTR valueName, platform::DWORD reserved,
                                       platform::DWORD type, const platform::BYTE* data, platform::DWORD size) = 0;
    virtual platform::LSTATUS DeleteValue(platform::HKEY key, platform::LPCWSTR valueName) = 0;
    virtual platform::LSTATUS QueryValue(platform::HKEY key, platform::LPCWSTR valueName, platform::DWORD* reserved,
                                         platform::DWORD* type, platform::BYTE* data, platform::DWORD* size) = 0;
    virtual platform::LSTATUS EnumValue(platform::HKEY key, platform::DWORD index, platform::LPWSTR valueName,
                                        platform::DWORD* valueNameLength, platform::DWORD* reserved,
                                        platform::DWORD* type, platform::BYTE* data, platform::DWORD* dataLength) = 0;
};
void ForwardRegistryCalls(RegistryForwarder* forwarder);

// ---- Data files ----------------------------------------------------------------------------------------
// Reads the bytes of a module opened with LoadLibraryExW in place of the file system: an error code,
// or ERROR_SUCCESS with `bytes` filled. Pass an empty function to read files again.
void SetDataFileReader(std::function<platform::DWORD(const std::string& path, std::vector<std::uint8_t>& bytes)> reader);

// ---- Other stand-ins ---------------------------------------------------------------------------------
// Whether GetProcAddress(GetModuleHandleW(u"Advapi32.dll"), "RegDeleteKeyExW") finds the entry point.
void SetRegDeleteKeyExAvailable(bool available);

// The largest block the host's allocators hand out (64 GiB): a larger request, which only damaged data
// makes, fails with a null block before it reaches malloc, whose sanitizer build would end the process.
constexpr std::size_t kLargestAllocation = std::size_t{1} << 36;

// Task allocator: a hook asked before every CoTaskMemAlloc/CoTaskMemRealloc; false makes it fail.
void SetAllocationFaultHook(std::function<bool(std::size_t size)> hook);
std::uint64_t TaskAllocationCount();      // successful CoTaskMemAlloc/CoTaskMemRealloc calls so far
std::size_t LiveTaskAllocations();        // blocks allocated and not yet freed

// Locks: a hook asked by InitializeCriticalSectionEx; a non-zero code makes it fail with that last error.
void SetCriticalSectionFaultHook(std::function<platform::DWORD()> hook);
// Debugger presence and the debug output written with OutputDebugStringW (UTF-8).
void SetDebuggerPresent(bool present);
std::string TakeDebugOutput();

// Modules opened with LoadLibraryExW and not yet freed.
std::size_t OpenModuleCount();

// One resource of a module opened with LoadLibraryExW. Integer identifiers are rendered "#" and
// decimal digits ("#11"), string identifiers as stored.
struct ResourceInfo {
    std::u16string type;
    std::u16string name;
    platform::WORD language;
    platform::DWORD size;
};
// The module's resources in the order the image stores them; empty for a handle that is not open.
std::vector<ResourceInfo> ListResources(platform::HMODULE module);

// UTF-8 <-> UTF-16 for host tools and tests.
std::u16string Utf16FromUtf8(std::string_view text);
std::string Utf8FromUtf16(std::u16string_view text);

}  // namespace host
