// The fixed tables of the script language: root keys, protected key names and value types.
#pragma once

#include <cstdint>

#include "platform/win_api.h"

struct RootKeyRow {
    const char16_t* name;
    std::uint32_t key;  // kept as the predefined value: the HKEY constants are not constant expressions
};

// The root key names of scripts, short forms first; searched in order, the first match wins.
#define VORLEN_SCRIPT_SHORT_ROOT(name, shortName, value) RootKeyRow{u"" #shortName, value},
#define VORLEN_SCRIPT_LONG_ROOT(name, shortName, value) RootKeyRow{u"" #name, value},
inline constexpr RootKeyRow kRootKeys[] = {VORLEN_ROOT_KEYS(VORLEN_SCRIPT_SHORT_ROOT)
                                               VORLEN_ROOT_KEYS(VORLEN_SCRIPT_LONG_ROOT)};
#undef VORLEN_SCRIPT_SHORT_ROOT
#undef VORLEN_SCRIPT_LONG_ROOT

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
