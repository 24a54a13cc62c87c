// The fixed tables of the script language: root keys, protected key names and value types.
#pragma once

#include "platform/win_api.h"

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

// The value type a clause's type letter names (any case), or null for an unknown letter.
[[nodiscard]] const ValueType* FindValueType(platform::LPCWSTR letter);
