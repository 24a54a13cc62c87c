// The fixed tables of the script language: root keys, protected key names and value types.
#include "engine/runner/script_tables.h"

#include <cstdint>

namespace {

struct RootKeyRow {
    const char16_t* name;
    std::uint32_t key;  // kept as the predefined value: the HKEY constants are not constant expressions
};

// Searched in order; the first match wins.
constexpr RootKeyRow kRootKeys[] = {
    {u"HKCR", 0x80000000u},
    {u"HKCU", 0x80000001u},
    {u"HKLM", 0x80000002u},
    {u"HKU", 0x80000003u},
    {u"HKPD", 0x80000004u},
    {u"HKDD", 0x80000006u},
    {u"HKCC", 0x80000005u},
    {u"HKEY_CLASSES_ROOT", 0x80000000u},
    {u"HKEY_CURRENT_USER", 0x80000001u},
    {u"HKEY_LOCAL_MACHINE", 0x80000002u},
    {u"HKEY_USERS", 0x80000003u},
    {u"HKEY_PERFORMANCE_DATA", 0x80000004u},
    {u"HKEY_DYN_DATA", 0x80000006u},
    {u"HKEY_CURRENT_CONFIG", 0x80000005u},
};

constexpr ValueType kValueTypes[] = {
    {u"S", ValueKind::String, platform::REG_SZ},
    {u"M", ValueKind::MultiString, platform::REG_MULTI_SZ},
    {u"D", ValueKind::Number, platform::REG_DWORD},
    {u"B", ValueKind::Binary, platform::REG_BINARY},
};

}  // namespace

platform::HKEY RootKeyTable(platform::LPCWSTR name) {
    for (const RootKeyRow& row : kRootKeys) {
        if (platform::lstrcmpiW(name, row.name) == 0) {
            return platform::PredefinedKey(row.key);
        }
    }
    return nullptr;
}

platform::LPCWSTR RootKeyFullName(platform::HKEY root) {
    // The long names follow the short ones in the table, so the last match is the long name.
    platform::LPCWSTR fullName = nullptr;
    for (const RootKeyRow& row : kRootKeys) {
        if (platform::PredefinedKey(row.key) == root) {
            fullName = row.name;
        }
    }
    return fullName;
}

bool IsDeletableName(platform::LPCWSTR name) {
    for (const char16_t* protectedName : ProtectedKeyNames) {
        if (platform::lstrcmpiW(name, protectedName) == 0) {
            return false;
        }
    }
    return true;
}

const ValueType* FindValueType(platform::LPCWSTR letter) {
    for (const ValueType& type : kValueTypes) {
        if (platform::lstrcmpiW(letter, type.letter) == 0) {
            return &type;
        }
    }
    return nullptr;
}
