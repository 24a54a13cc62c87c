// Host module queries over the loaded ELF objects: handles by name or address, file paths, and the
// registry library's one optional entry point.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/host/case_folding.h"
#include "platform/host/file_path.h"
#include "platform/host/host_control.h"
#include "platform/host/module_path_copy.h"
#include "platform/host/no_exceptions.h"
#include "platform/win_api.h"

namespace {

// Answers module queries from the ELF objects the dynamic loader has mapped, with the base address
// of an object serving as its handle. Lookups by name or handle walk the objects through
// FindLoadedObject, while lookups by address ask dladdr; both have to yield the same base, or a
// handle from one would not be found by the other. The registry library's name stands for
// whichever object holds RegDeleteKeyExW, and GetProcAddress hands out that function while this
// flag is true. Functions that build strings run inside FailOnOutOfMemory.
std::atomic<bool> regDeleteKeyExAvailable{true};

struct LoadedObject {
    platform::HMODULE handle;  // where the object's first loadable segment is mapped, as dladdr reports it
    std::string path;          // as the loader recorded it; empty for the executable
};

// The handle of the loaded object that holds this library's code: it stands for the registry library.
platform::HMODULE RegistryLibraryHandle() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&platform::RegDeleteKeyExW), &info) == 0) return nullptr;
    return static_cast<platform::HMODULE>(info.dli_fbase);
}

// Adds the load bias to the first PT_LOAD address, rounded down because segments are mapped on
// page boundaries. With 4096-byte pages, a bias of 0x7f0000000000 and a p_vaddr of 0x1234 give
// 0x7f0000001000. Null when there is no loadable segment.
platform::HMODULE MappedBase(const dl_phdr_info& info) {
    const auto pageSize = static_cast<ElfW(Addr)>(sysconf(_SC_PAGESIZE));
    for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
        if (info.dlpi_phdr[i].p_type == PT_LOAD) {
            return reinterpret_cast<platform::HMODULE>(info.dlpi_addr + (info.dlpi_phdr[i].p_vaddr & ~(pageSize - 1)));
        }
    }
    return nullptr;
}

// Calls `visit(object)` for every loaded object, the executable first, until it returns true.
template <typename Visit>
std::optional<LoadedObject> FindLoadedObject(Visit visit) {
    // dl_iterate_phdr takes a plain function pointer, so its lambda cannot capture; the visitor
    // and the result travel through the void pointer instead.
    struct Search {
        Visit& visit;
        std::optional<LoadedObject> found;
    } search{visit, std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& state = *static_cast<Search*>(data);
            LoadedObject object{MappedBase(*info), info->dlpi_name != nullptr ? info->dlpi_name : ""};
            // Returning 0 continues the walk and 1 stops it. Objects without a base never reach
            // the visitor.
            if (object.handle == nullptr || !state.visit(object)) return 0;
            state.found = std::move(object);
            return 1;
        },
        &search);
    return search.found;
}

// Empty when the link cannot be read, which GetModuleFileNameW reports as ERROR_MOD_NOT_FOUND.
std::string ExecutablePath() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : path.string();
}

// No value means that no loaded object has this handle; an empty string means the executable was
// meant but its path could not be read. GetProcAddress tests for the first case alone.
std::optional<std::string> FilePathOf(platform::HMODULE module) {
    if (module == nullptr) return ExecutablePath();
    bool first = true;
    auto object = FindLoadedObject([&](const LoadedObject& candidate) {
        // Cleared before the handle comparison, so that it marks the first object visited and not
        // the first one that matches.
        const bool executable = std::exchange(first, false);
        if (candidate.handle != module) return false;
        // A later object without a name is refused, since the fallback below would give it the
        // executable's path.
        return executable || !candidate.path.empty();
    });
    if (!object) return std::nullopt;
    if (object->path.empty()) return ExecutablePath();
    std::error_code error;
    // A relative path is resolved against the current directory at the time of this query; if that
    // fails, the recorded path is returned as it is.
    auto absolute = std::filesystem::absolute(object->path, error);
    return error ? object->path : absolute.string();
}

std::u16string FoldedName(std::u16string_view name) {
    std::u16string folded(name);
    for (auto& unit : folded) unit = host::case_folding::SystemUpcase(unit);
    return folded;
}

bool NamesRegistryLibrary(std::u16string_view name) {
    const auto folded = FoldedName(name);
    return folded == u"ADVAPI32" || folded == u"ADVAPI32.DLL";
}

platform::HMODULE LoadedObjectNamed(std::u16string_view name) {
    const auto wanted = FoldedName(name);
    auto object = FindLoadedObject([&](const LoadedObject& candidate) {
        if (candidate.path.empty()) return false;
        const std::string_view fileName = host::LastComponentOf(candidate.path);
        return FoldedName(host::Utf16FromUtf8(fileName)) == wanted;
    });
    return object ? object->handle : nullptr;
}

}  // namespace

namespace host {

void SetRegDeleteKeyExAvailable(bool available) { regDeleteKeyExAvailable = available; }

}  // namespace host

namespace platform {

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    return host::detail::FailOnOutOfMemory(HMODULE{nullptr}, [&]() -> HMODULE {
        if (moduleName == nullptr) {
            bool first = true;
            // Accepts the first object visited, which is the executable, and stops there.
            auto executable = FindLoadedObject([&](const LoadedObject&) { return std::exchange(first, false); });
            return executable ? executable->handle : nullptr;
        }
        const std::u16string_view name(moduleName);
        HMODULE module = NamesRegistryLibrary(name) ? RegistryLibraryHandle() : LoadedObjectNamed(name);
        if (module == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
        return module;
    });
}

// Supports one combination of flags, under which nameOrAddress is an address inside a module and
// not a string. Nothing here allocates, so FailOnOutOfMemory is not needed.
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
    if (module == nullptr ||
        flags != (GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *module = nullptr;
    Dl_info info{};
    if (nameOrAddress == nullptr || dladdr(static_cast<const void*>(nameOrAddress), &info) == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    *module = static_cast<HMODULE>(info.dli_fbase);
    return TRUE;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
    return host::detail::FailOnOutOfMemory(FARPROC{nullptr}, [&]() -> FARPROC {
        // FilePathOf serves as the test that the handle belongs to a loaded object; its path is
        // not used.
        if (module == nullptr || (module != RegistryLibraryHandle() && !FilePathOf(module))) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return nullptr;
        }
        // procName may be an ordinal packed into the pointer, so this test has to come before
        // anything reads it as a string.
        const bool isRegDeleteKeyEx = !IS_INTRESOURCE(reinterpret_cast<LPCWSTR>(procName)) &&
                                      std::string_view(procName) == "RegDeleteKeyExW";
        if (module == RegistryLibraryHandle() && isRegDeleteKeyEx && regDeleteKeyExAvailable) {
            // Through the generic function pointer type, as the platform hands out any export untyped.
            return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&RegDeleteKeyExW));
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    });
}

// Returns the length without the terminator, or the buffer size when the path was cut. A path of
// 20 units needs a buffer of 21; with 20, the caller gets 19 units, a terminator and the result
// 20. A null buffer of 0 units passes the check and ends in ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD bufferUnits) {
    return host::detail::FailOnOutOfMemory(DWORD{0}, [&]() -> DWORD {
        if (buffer == nullptr && bufferUnits != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        const auto path = FilePathOf(module);
        if (!path || path->empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        const std::u16string text = host::Utf16FromUtf8(*path);
        if (host::detail::CopyModulePath(text, buffer, bufferUnits)) return static_cast<DWORD>(text.size());
        // Cut to the buffer, still terminated: the buffer's size is reported.
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return bufferUnits;
    });
}

}  // namespace platform
