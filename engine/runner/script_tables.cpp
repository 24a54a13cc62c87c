// The fixed tables of the script language: root keys, protected key names and value types.
#include "engine/runner/script_tables.h"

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
