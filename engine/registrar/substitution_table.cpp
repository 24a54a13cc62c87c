// CSubstitutionTable: ordered (name, value) pairs in parallel task-allocator arrays grown one slot per add.
#include <climits>
#include <cstring>
#include <string>

#include "engine/registrar/registrar.h"

namespace {

// A task-allocator copy of `text`, or null when memory runs out.
char16_t* CopyText(platform::LPCWSTR text) {
    const std::size_t units = std::char_traits<char16_t>::length(text) + 1;
    auto* copy = static_cast<char16_t*>(platform::CoTaskMemAlloc(units * sizeof(char16_t)));
    if (copy != nullptr) std::memcpy(copy, text, units * sizeof(char16_t));
    return copy;
}

// Grows `array` to `slots` entries, the last one null. On failure the array is left as it was.
bool GrowToSlots(char16_t**& array, int slots) {
    const std::size_t bytes = static_cast<std::size_t>(slots) * sizeof(char16_t*);
    void* grown = array == nullptr ? platform::CoTaskMemAlloc(bytes) : platform::CoTaskMemRealloc(array, bytes);
    if (grown == nullptr) return false;
    array = static_cast<char16_t**>(grown);
    array[slots - 1] = nullptr;
    return true;
}

}  // namespace

platform::HRESULT CSubstitutionTable::Add(platform::LPCWSTR name, platform::LPCWSTR value) {
    if (count == INT_MAX) return platform::E_OUTOFMEMORY;
    char16_t* nameCopy = CopyText(name);
    char16_t* valueCopy = nameCopy == nullptr ? nullptr : CopyText(value);
    if (valueCopy == nullptr || !GrowToSlots(names, count + 1) || !GrowToSlots(values, count + 1)) {
        platform::CoTaskMemFree(nameCopy);
        platform::CoTaskMemFree(valueCopy);
        // A `names` array that grew while `values` could not keeps a spare null slot, harmless since
        // every add sizes both arrays from `count`; but an array this add created holds no pair at all.
        if (count == 0) Clear();
        return platform::E_OUTOFMEMORY;
    }
    names[count] = nameCopy;
    values[count] = valueCopy;
    ++count;
    return platform::S_OK;
}

void CSubstitutionTable::Clear() {
    for (int index = 0; index < count; ++index) {
        platform::CoTaskMemFree(names[index]);
        platform::CoTaskMemFree(values[index]);
    }
    platform::CoTaskMemFree(names);
    platform::CoTaskMemFree(values);
    names = nullptr;
    values = nullptr;
    count = 0;
}

platform::LPCWSTR CSubstitutionTable::Find(platform::LPCWSTR name) const {
    for (int index = 0; index < count; ++index) {
        if (platform::lstrcmpiW(names[index], name) == 0) return values[index];
    }
    return nullptr;
}
