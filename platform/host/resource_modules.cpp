// Host data-file modules: image files opened for their resources only (never run), resource lookup,
// and the accounting of open modules.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/host_control.h"
#include "platform/host/resource_image.h"
#include "platform/host/whole_file.h"
#include "platform/host/no_exceptions.h"
#include "platform/win_api.h"

namespace {

using namespace platform;
using host::detail::ResourceEntry;
using host::detail::ResourceId;

// LoadLibraryExW needs at least one of these flags and refuses any other bit.
constexpr DWORD kDataFileFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;

// The entries in `image` point into `bytes`, and resource handles are the addresses of those
// entries. Neither vector may change once the module is open, and both must go together.
struct DataFileModule {
    std::vector<std::uint8_t> bytes;
    host::detail::ResourceImage image;
};

// Guards the map only; the modules in it are read without the lock.
std::mutex modulesMutex;
// The owning pointer keeps each module at a fixed address while the map changes, which the handles
// derived from that address depend on.
std::map<HMODULE, std::unique_ptr<DataFileModule>> openModules;

// A data-file module's handle is its record's address with a low bit set, as the platform marks
// data-file handles, so it can never equal a loaded object's (page-aligned) handle.
HMODULE HandleOf(const DataFileModule* module, DWORD flags) {
    // The record's alignment leaves both low bits clear, so a record at 0x5000 gets the handle
    // 0x5002 for an image resource load and 0x5001 otherwise. Handles are looked up whole in the
    // map and are not turned back into addresses.
    const std::uintptr_t tag = (flags & LOAD_LIBRARY_AS_IMAGE_RESOURCE) != 0 ? 2 : 1;
    return reinterpret_cast<HMODULE>(reinterpret_cast<std::uintptr_t>(module) | tag);
}

// Data-file modules are never freed while a call of this layer uses them unless the caller frees its
// own handle concurrently, as on the platform.
const DataFileModule* FindModule(HMODULE handle) {
    const std::lock_guard lock(modulesMutex);
    const auto found = openModules.find(handle);
    // The pointer is used after the lock is released, so it stays valid only until the module is
    // freed.
    return found == openModules.end() ? nullptr : found->second.get();
}

// Holds the one reader shared by SetDataFileReader and ReadFile. It is created on first use, so it
// does not depend on the order in which static objects are initialised.
std::function<DWORD(const std::string&, std::vector<std::uint8_t>&)>& DataFileReader() {
    static std::function<DWORD(const std::string&, std::vector<std::uint8_t>&)> reader;
    return reader;
}

// Reads the whole file, through the reader set in its place when there is one.
DWORD ReadFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    if (const auto& reader = DataFileReader()) return reader(path, bytes);
    std::string why;
    return host::ReadWholeFile(path, bytes, why);
}

// A resource identifier as the caller gives it: an integer, a "#123" string, or a name.
ResourceId IdFromArgument(LPCWSTR argument) {
    ResourceId id;
    // An integer identifier is carried in the pointer value itself, so this test must come before
    // anything reads through `argument`.
    if (IS_INTRESOURCE(argument)) {
        id.number = static_cast<WORD>(reinterpret_cast<std::uintptr_t>(argument));
        return id;
    }
    const std::u16string_view text(argument);
    if (text.size() > 1 && text[0] == u'#') {
        std::uint32_t number = 0;
        bool digits = true;
        for (const char16_t unit : text.substr(1)) {
            // Testing the value before each multiplication latches `digits` to false once it is
            // too large, so later wrapping does no harm. For "#700000" the sixth digit finds 70000
            // and fails.
            digits = digits && unit >= u'0' && unit <= u'9' && number <= 0xFFFF;
            number = number * 10 + static_cast<std::uint32_t>(unit - u'0');
        }
        // The range is tested again because the loop checks only the value before each digit:
        // "#70000" leaves the loop with `digits` still true.
        if (digits && number <= 0xFFFF) {
            id.number = static_cast<WORD>(number);
            return id;
        }
    }
    // Text such as "#", "#12x" or "#70000" ends up here and is looked up as an ordinary name, with
    // its `#`.
    id.text = text;
    return id;
}

// A number never matches a string, not even one with the same digits. Strings are compared without
// regard to case.
bool SameId(const ResourceId& a, const ResourceId& b) {
    if (a.number || b.number) return a.number == b.number;
    return lstrcmpiW(a.text.c_str(), b.text.c_str()) == 0;
}

// Writes numbers in the form IdFromArgument accepts, so 16 becomes "#16" and can be passed back to
// a lookup.
std::u16string RenderId(const ResourceId& id) {
    if (!id.number) return id.text;
    const std::string digits = std::to_string(*id.number);
    return u"#" + std::u16string(digits.begin(), digits.end());
}

// Compares addresses and never reads through `resource`, so a handle from another module or a null
// one gives null.
const ResourceEntry* EntryOf(const DataFileModule& module, HRSRC resource) {
    for (const auto& entry : module.image.resources) {
        if (reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(&entry)) == resource) return &entry;
    }
    return nullptr;
}

}  // namespace

namespace host {

// Setting an empty function brings back reading from the file system.
void SetDataFileReader(std::function<platform::DWORD(const std::string& path, std::vector<std::uint8_t>& bytes)> reader) {
    DataFileReader() = std::move(reader);
}

std::size_t OpenModuleCount() {
    const std::lock_guard lock(modulesMutex);
    return openModules.size();
}

std::vector<ResourceInfo> ListResources(platform::HMODULE module) {
    std::vector<ResourceInfo> list;
    const DataFileModule* open = FindModule(module);
    // An unknown handle gives an empty list, the same as a module without resources, and no error
    // is set here.
    if (open == nullptr) return list;
    for (const auto& entry : open->image.resources) {
        list.push_back({RenderId(entry.type), RenderId(entry.name), entry.language,
                        static_cast<platform::DWORD>(entry.data.size())});
    }
    return list;
}

namespace detail {

const ResourceEntry* FindOpenResource(platform::HMODULE module, const ResourceId& type, const ResourceId& name,
                                      std::optional<platform::WORD> language, platform::DWORD& error) {
    const DataFileModule* open = FindModule(module);
    if (open == nullptr) {
        error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    if (!open->image.hasResourceSection) {
        error = ERROR_RESOURCE_DATA_NOT_FOUND;
        return nullptr;
    }
    // The error records how far the best match got: type, then name, then language. It is already
    // set when an entry is found, so it means something only with a null result.
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    for (const auto& entry : open->image.resources) {
        if (!SameId(entry.type, type)) continue;
        if (!SameId(entry.name, name)) {
            // Only the first stage is replaced, so a later entry with another name cannot hide a
            // language mismatch. Asking for A/X in language 2 among A/X in 1 and A/Y in 1 still
            // reports the missing language.
            if (error == ERROR_RESOURCE_TYPE_NOT_FOUND) error = ERROR_RESOURCE_NAME_NOT_FOUND;
            continue;
        }
        if (!language || entry.language == *language) return &entry;
        error = ERROR_RESOURCE_LANG_NOT_FOUND;
    }
    return nullptr;
}

}  // namespace detail
}  // namespace host

namespace platform {

HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    return host::detail::FailOnOutOfMemory(HMODULE{nullptr}, [&]() -> HMODULE {
        // Images are only ever read here: flags asking to run or resolve code are refused.
        if (fileName == nullptr || file != nullptr || (flags & kDataFileFlags) == 0 || (flags & ~kDataFileFlags) != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // Each load makes its own record, so opening a file twice gives two handles, each to be
        // freed. Until it is put in the map the record belongs to this call, and any failure below
        // destroys it.
        auto module = std::make_unique<DataFileModule>();
        const std::string path = host::Utf8FromUtf16(fileName);
        DWORD result = path.empty() ? ERROR_FILE_NOT_FOUND : ReadFile(path, module->bytes);
        // The bytes must be in their final place first, because the entries read here point into
        // them.
        if (result == ERROR_SUCCESS) result = host::detail::ReadResourceImage(module->bytes, module->image);
        if (result != ERROR_SUCCESS) {
            SetLastError(result);
            return nullptr;
        }
        // Taken before the move below, which leaves `module` empty.
        const HMODULE handle = HandleOf(module.get(), flags);
        const std::lock_guard lock(modulesMutex);
        openModules.emplace(handle, std::move(module));
        return handle;
    });
}

BOOL FreeLibrary(HMODULE module) {
    // Declared outside the locked block so that the module's memory is released after the mutex.
    // Freeing it ends the life of the resource handles and data pointers obtained from it.
    std::unique_ptr<DataFileModule> freed;
    {
        const std::lock_guard lock(modulesMutex);
        const auto found = openModules.find(module);
        if (found != openModules.end()) {
            freed = std::move(found->second);
            openModules.erase(found);
        }
    }
    if (!freed) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    return host::detail::FailOnOutOfMemory(HRSRC{nullptr}, [&]() -> HRSRC {
        if (name == nullptr || type == nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        DWORD error = ERROR_SUCCESS;
        // The lookup takes the type before the name, the reverse of this function's parameters.
        // With no language given, the first match in stored order wins.
        const ResourceEntry* entry =
            host::detail::FindOpenResource(module, IdFromArgument(type), IdFromArgument(name), std::nullopt, error);
        if (entry == nullptr) SetLastError(error);
        return reinterpret_cast<HRSRC>(const_cast<ResourceEntry*>(entry));
    });
}

// Gives a pointer into the module's own bytes, not a copy, so there is nothing to release and it
// lasts as long as the module stays open.
HGLOBAL LoadResource(HMODULE module, HRSRC resource) {
    const DataFileModule* open = FindModule(module);
    const ResourceEntry* entry = open != nullptr ? EntryOf(*open, resource) : nullptr;
    if (entry == nullptr) {
        SetLastError(open == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // An empty resource still has an address, so that a null result always means failure.
    return const_cast<std::uint8_t*>(entry->data.empty() ? open->bytes.data() : entry->data.data());
}

// LoadResource already returns the data's address, so there is nothing left to lock or translate.
void* LockResource(HGLOBAL data) { return data; }

// Zero is also the size of an empty resource; only the failing path sets the last error.
DWORD SizeofResource(HMODULE module, HRSRC resource) {
    const DataFileModule* open = FindModule(module);
    const ResourceEntry* entry = open != nullptr ? EntryOf(*open, resource) : nullptr;
    if (entry == nullptr) {
        SetLastError(open == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return static_cast<DWORD>(entry->data.size());
}

}  // namespace platform
