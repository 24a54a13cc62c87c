// The table of served DLLs and the lookups of their adapters by name and by pseudo module handle.
#include <array>
#include <string>

#include "image_loader/adapter_gate.h"
#include "image_loader/image_adapters.h"
#include "platform/host/case_folding.h"

namespace image_loader::detail {
namespace {

struct DllEntry {
    std::string_view name;
    std::array<std::span<const Adapter> (*)(), 4> parts;
};

// KERNEL32 is served by several files; every other DLL by one.
const std::array<DllEntry, 6> kServedDlls{{
    {"ADVAPI32.dll", {RegistryAdapters}},
    {"KERNEL32.dll", {KernelAdapters, SyncAdapters, ExceptionAdapters, TextAdapters}},
    {"USER32.dll", {TextAdapters}},
    {"msvcrt.dll", {RuntimeAdapters}},
    {"ole32.dll", {ComAdapters}},
    {"OLEAUT32.dll", {ComAdapters}},
}};

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (host::case_folding::AsciiUpcase(a[i]) != host::case_folding::AsciiUpcase(b[i])) return false;
    }
    return true;
}

const DllEntry* DllNamed(std::string_view name) {
    for (const DllEntry& dll : kServedDlls) {
        if (SameNameIgnoringCase(dll.name, name)) return &dll;
    }
    return nullptr;
}

const void* FindIn(const DllEntry& dll, std::string_view name) {
    for (auto part : dll.parts) {
        if (part == nullptr) continue;
        for (const Adapter& adapter : part()) {
            if (adapter.name == name) return GatedEntry(adapter.address);
        }
    }
    return nullptr;
}

}  // namespace

const void* FindAdapter(std::string_view dll, std::string_view name) {
    const DllEntry* served = DllNamed(dll);
    return served != nullptr ? FindIn(*served, name) : nullptr;
}

// A served DLL's handle is the address of its table entry: never a mapping, never a data-file handle.
platform::HMODULE ServedDllHandle(std::u16string_view name) {
    std::string narrow;
    for (const char16_t unit : name) {
        if (unit >= 0x80) return nullptr;
        narrow.push_back(static_cast<char>(unit));
    }
    const DllEntry* served = DllNamed(narrow);
    if (served == nullptr) served = DllNamed(narrow + ".dll");
    return served != nullptr ? reinterpret_cast<platform::HMODULE>(const_cast<DllEntry*>(served)) : nullptr;
}

bool IsServedDllHandle(platform::HMODULE module) {
    for (const DllEntry& dll : kServedDlls) {
        if (reinterpret_cast<const void*>(&dll) == static_cast<const void*>(module)) return true;
    }
    return false;
}

const void* ServedProcAddress(platform::HMODULE module, std::string_view name) {
    if (!IsServedDllHandle(module)) return nullptr;
    return FindIn(*reinterpret_cast<const DllEntry*>(module), name);
}

}  // namespace image_loader::detail
