// The fixed tables of the script language: root keys, protected key names and value types.
#pragma once

#include <cstdint>

#include "platform/win_api.h"

struct RootKeyRow {
    const char16_t* name;
    std::uint32_t key;  // kept as the predefined value: the HKEY constants are not constant expressions
};

// The root key names of scripts, short forms first; searched in order, the first match wins.
inline constexpr RootKeyRow kRootKeys[] = {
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

// The predefined root key a script names (short or long form, any case), or null for an unknown name.
[[nodiscard]] platform::HKEY RootKeyTable(platform::LPCWSTR name);
// The long name of a predefined root key ("HKEY_LOCAL_MACHINE"), or null for any other handle.
[[nodiscard]] platform::LPCWSTR RootKeyFullName(platform::HKEY root);

// The names that ForceRemove and Delete never remove, in the order they are checked.
inline constexpr const char16_t* ProtectedKeyNames[] = {
    u"AppID", u"CLSID",    u"Component Categories", u"FileType", u"Interface", u"Hardware",
    u"Mime",  u"SAM",      u"SECURITY",             u"SYSTEM",   u"Software",  u"TypeLib",
};

// True when `name` matches none of the protected names (compared without case).
[[nodiscard]] bool IsDeletableName(platform::LPCWSTR name);

// How a value clause's text becomes registry data.
enum class ValueKind { String, MultiString, Number, Binary };

struct ValueType {
    const char16_t* letter;
    ValueKind kind;
    platform::DWORD registryType;
};

// Searched in order.
inline constexpr ValueType kValueTypes[] = {
    {u"S", ValueKind::String, platform::REG_SZ},
    {u"M", ValueKind::MultiString, platform::REG_MULTI_SZ},
    {u"D", ValueKind::Number, platform::REG_DWORD},
    {u"B", ValueKind::Binary, platform::REG_BINARY},
};

// The value type a clause's type letter names (any case), or null for an unknown letter.
[[nodiscard]] const ValueType* FindValueType(platform::LPCWSTR letter);
