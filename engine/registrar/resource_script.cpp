// CRegObject::RunScriptFromResource: a script kept as a resource of a module file, opened as data only,
// converted from the thread's ANSI code page and run.
#include <cstdint>
#include <limits>
#include <utility>

#include "engine/registrar/registrar.h"

namespace {

using platform::DWORD;
using platform::HMODULE;
using platform::HRESULT;

// Owns one module loaded as a data file and releases it with FreeLibrary. Move-only.
class CDataFileModule {
public:
    CDataFileModule() = default;
    explicit CDataFileModule(HMODULE module) : module(module) {}
    CDataFileModule(CDataFileModule&& other) noexcept : module(std::exchange(other.module, nullptr)) {}
    CDataFileModule& operator=(CDataFileModule&& other) noexcept {
        if (this != &other) {
            Free();
            module = std::exchange(other.module, nullptr);
        }
        return *this;
    }
    CDataFileModule(const CDataFileModule&) = delete;
    CDataFileModule& operator=(const CDataFileModule&) = delete;
    ~CDataFileModule() { Free(); }

    [[nodiscard]] HMODULE Handle() const { return module; }

private:
    void Free() {
        // Nothing can be done about a failed release while unwinding a call; the result is dropped.
        if (module != nullptr) static_cast<void>(platform::FreeLibrary(module));
        module = nullptr;
    }

    HMODULE module = nullptr;
};

// The UTF-16 text of a script: fixed storage for small scripts, a task-allocator block otherwise.
class CScriptText {
public:
    CScriptText() = default;
    CScriptText(const CScriptText&) = delete;
    CScriptText& operator=(const CScriptText&) = delete;
    ~CScriptText() { platform::CoTaskMemFree(heapUnits); }

    // Makes room for `units` units (at least 1); E_OUTOFMEMORY when the heap block cannot be had.
    [[nodiscard]] HRESULT Reserve(DWORD units) {
        const std::uint64_t bytes = std::uint64_t{units} * sizeof(char16_t);
        if (bytes <= sizeof(fixedUnits)) {
            data = fixedUnits;
            return platform::S_OK;
        }
        heapUnits = static_cast<char16_t*>(platform::CoTaskMemAlloc(static_cast<platform::SIZE_T>(bytes)));
        if (heapUnits == nullptr) return platform::E_OUTOFMEMORY;
        data = heapUnits;
        return platform::S_OK;
    }

    [[nodiscard]] char16_t* Data() const { return data; }

private:
    static constexpr int kFixedUnits = 512;

    char16_t fixedUnits[kFixedUnits];
    char16_t* heapUnits = nullptr;
    char16_t* data = nullptr;
};

// The bytes of one resource inside a data-file module; valid while the module stays loaded.
struct ResourceBytes {
    const char* bytes = nullptr;
    DWORD size = 0;
};

// The HRESULT of a module or resource step that failed: its last error, or E_FAIL when it left none,
// so that a failed step never reads as success and the steps after it never run on nothing.
[[nodiscard]] HRESULT FailureOfLastError() {
    const HRESULT failure = platform::HResultFromLastError();
    return platform::Failed(failure) ? failure : platform::E_FAIL;
}

// Opens `file` for its resources only, never running any of its code.
[[nodiscard]] HRESULT LoadModuleAsData(platform::LPCWSTR file, CDataFileModule& module) {
    HMODULE loaded = platform::LoadLibraryExW(
        file, nullptr, platform::LOAD_LIBRARY_AS_IMAGE_RESOURCE | platform::LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE);
    // Older systems know neither flag; a plain data-file load still keeps the code from running.
    if (loaded == nullptr) loaded = platform::LoadLibraryExW(file, nullptr, platform::LOAD_LIBRARY_AS_DATAFILE);
    if (loaded == nullptr) return FailureOfLastError();
    module = CDataFileModule(loaded);
    return platform::S_OK;
}

[[nodiscard]] HRESULT FindScriptResource(HMODULE module, platform::LPCWSTR name, platform::LPCWSTR type,
                                         ResourceBytes& resource) {
    const platform::HRSRC found = platform::FindResourceW(module, name, type);
    if (found == nullptr) return FailureOfLastError();
    const platform::HGLOBAL loaded = platform::LoadResource(module, found);
    if (loaded == nullptr) return FailureOfLastError();
    resource.bytes = static_cast<const char*>(platform::LockResource(loaded));
    resource.size = platform::SizeofResource(module, found);
    return platform::S_OK;
}

// Converts the resource's 8-bit text into `text`, NUL-terminated; a resource of 0 bytes fails here.
[[nodiscard]] HRESULT ConvertScriptText(const ResourceBytes& resource, CScriptText& text) {
    if (resource.size == std::numeric_limits<DWORD>::max()) return platform::E_OUTOFMEMORY;
    const HRESULT reserved = text.Reserve(resource.size + 1);
    if (platform::Failed(reserved)) return reserved;
    const int units = static_cast<int>(resource.size);
    const int converted =
        platform::MultiByteToWideChar(platform::CP_THREAD_ACP, 0, resource.bytes, units, text.Data(), units);
    if (converted == 0) return FailureOfLastError();
    text.Data()[converted] = u'\0';
    return platform::S_OK;
}

}  // namespace

platform::HRESULT CRegObject::RunScriptFromResource(platform::LPCWSTR moduleFile, platform::LPCWSTR resourceName,
                                                    platform::LPCWSTR resourceType, bool registerMode) {
    CDataFileModule module;
    const HRESULT loaded = LoadModuleAsData(moduleFile, module);
    if (platform::Failed(loaded)) return loaded;
    ResourceBytes resource;
    const HRESULT found = FindScriptResource(module.Handle(), resourceName, resourceType, resource);
    if (platform::Failed(found)) return found;
    // Declared after the module, so the text buffer goes first and the module is released last.
    CScriptText text;
    const HRESULT converted = ConvertScriptText(resource, text);
    if (platform::Failed(converted)) return converted;
    return RunScriptText(text.Data(), registerMode);
}
