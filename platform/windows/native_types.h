// The Windows types behind the platform header's own, and the conversions between them, for the
// pass-through files. Only platform:: names are used after this: once <windows.h> is in, its macros
// shadow the constants of the platform header.
#pragma once

#include "platform/win_api.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

namespace platform {

static_assert(sizeof(::CRITICAL_SECTION) <= sizeof(platform::CRITICAL_SECTION));
static_assert(alignof(::CRITICAL_SECTION) <= alignof(platform::CRITICAL_SECTION));
static_assert(sizeof(platform::GUID) == sizeof(::GUID));
static_assert(sizeof(platform::FILETIME) == sizeof(::FILETIME));
static_assert(sizeof(platform::DWORD) == sizeof(::DWORD) && sizeof(platform::ULONG) == sizeof(::ULONG));
static_assert(sizeof(platform::WCHAR) == sizeof(::WCHAR));

inline ::HKEY Native(HKEY key) { return reinterpret_cast<::HKEY>(key); }
inline ::PHKEY Native(HKEY* key) { return reinterpret_cast<::PHKEY>(key); }
inline ::HMODULE Native(HMODULE module) { return reinterpret_cast<::HMODULE>(module); }
inline ::HRSRC Native(HRSRC resource) { return reinterpret_cast<::HRSRC>(resource); }
inline ::LPDWORD Native(DWORD* value) { return reinterpret_cast<::LPDWORD>(value); }
inline ::PFILETIME Native(FILETIME* time) { return reinterpret_cast<::PFILETIME>(time); }
inline ::LPCRITICAL_SECTION Native(CRITICAL_SECTION* lock) {
    return reinterpret_cast<::LPCRITICAL_SECTION>(lock->storage);
}
inline ::LPCWSTR Native(LPCWSTR text) { return reinterpret_cast<::LPCWSTR>(text); }
inline ::LPWSTR Native(LPWSTR text) { return reinterpret_cast<::LPWSTR>(text); }

}  // namespace platform
