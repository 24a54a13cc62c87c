// The Windows surface that engine and module code call: types, constants and functions, declared once.
//
// Everything lives in namespace `platform` and keeps the Windows name. The win64 build implements the
// functions as a thin pass-through to the real API (platform/windows/); the host build implements them
// itself (platform/host/). Engine and module code include this header and nothing else of the platform.
//
// Text is UTF-16 in `char16_t` on both builds. Results are the platform's: registry and module functions
// return Win32 error codes (0 for success) or set the thread's last error, as their Windows names do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win_codes.h"

namespace platform {

// ---- Types -----------------------------------------------------------------------------------------
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using BOOL = std::int32_t;
using LCID = std::uint32_t;
using LANGID = std::uint16_t;
using SIZE_T = std::size_t;
using DWORD_PTR = std::uintptr_t;
using HRESULT = std::int32_t;
using LSTATUS = std::int32_t;
using REGSAM = std::uint32_t;
using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;

struct OpaqueKey;
struct OpaqueModule;
struct OpaqueResource;
using HKEY = OpaqueKey*;
using HMODULE = OpaqueModule*;
using HINSTANCE = HMODULE;
using HRSRC = OpaqueResource*;
using HGLOBAL = void*;
using HANDLE = void*;
using FARPROC = std::intptr_t (*)();

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct SECURITY_ATTRIBUTES;  // never built by this code; passed as null

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;

// Same vtable layout as the platform's IUnknown on x64.
struct IUnknown {
    virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

// Opaque storage large enough for the platform's CRITICAL_SECTION (40 bytes on x64) and the host's lock.
struct CRITICAL_SECTION {
    alignas(8) unsigned char storage[64];
};

// ---- Constants -------------------------------------------------------------------------------------
inline constexpr BOOL FALSE = 0;
inline constexpr BOOL TRUE = 1;

// Win32 error codes and HRESULTs: platform/win_codes.h, with their names.

// A Win32 code as an HRESULT: unchanged when <= 0 (read as signed), else 0x80070000 | low 16 bits.
constexpr HRESULT HResultFromWin32(DWORD code) {
    return static_cast<LONG>(code) <= 0 ? static_cast<HRESULT>(code)
                                        : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}
constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// Registry access masks and options.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Registry value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Predefined root keys, sign-extended to pointer width as on 64-bit Windows.
inline HKEY PredefinedKey(std::uint32_t value) {
    return reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<std::int32_t>(value)));
}

// X(name, short name, value): the predefined root keys, in the order exports list them; the handles
// below, the script's root names and the host registry's roots all come from this one list.
#define VORLEN_ROOT_KEYS(X)                          \
    X(HKEY_CLASSES_ROOT, HKCR, 0x80000000u)          \
    X(HKEY_CURRENT_USER, HKCU, 0x80000001u)          \
    X(HKEY_LOCAL_MACHINE, HKLM, 0x80000002u)         \
    X(HKEY_USERS, HKU, 0x80000003u)                  \
    X(HKEY_PERFORMANCE_DATA, HKPD, 0x80000004u)      \
    X(HKEY_DYN_DATA, HKDD, 0x80000006u)              \
    X(HKEY_CURRENT_CONFIG, HKCC, 0x80000005u)

#define VORLEN_DEFINE_ROOT_KEY(name, shortName, value) inline const HKEY name = PredefinedKey(value);
VORLEN_ROOT_KEYS(VORLEN_DEFINE_ROOT_KEY)
#undef VORLEN_DEFINE_ROOT_KEY

struct RootKeyName {
    const char16_t* name;
    const char16_t* shortName;
    std::uint32_t value;  // the predefined handle's value: the HKEY constants are not constant expressions
};
#define VORLEN_NAME_ROOT_KEY(name, shortName, value) RootKeyName{u"" #name, u"" #shortName, value},
inline constexpr RootKeyName kRootKeyNames[] = {VORLEN_ROOT_KEYS(VORLEN_NAME_ROOT_KEY)};
#undef VORLEN_NAME_ROOT_KEY

// Resource names and types: a string, or a 16-bit integer identifier carried in the pointer.
inline LPCWSTR MAKEINTRESOURCEW(WORD id) { return reinterpret_cast<LPCWSTR>(static_cast<std::uintptr_t>(id)); }
inline bool IS_INTRESOURCE(LPCWSTR name) { return (reinterpret_cast<std::uintptr_t>(name) >> 16) == 0; }
inline const LPCWSTR RT_MESSAGETABLE = MAKEINTRESOURCEW(11);
inline const LPCWSTR RT_VERSION = MAKEINTRESOURCEW(16);
inline const LPCWSTR RT_MANIFEST = MAKEINTRESOURCEW(24);

// Module load flags.
inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x01;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x02;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x20;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x40;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x02;
inline constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x04;

// Code pages.
inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

// Message formatting flags.
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x0400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x0800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF;

// COM.
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;

// ---- Functions -------------------------------------------------------------------------------------
// Registry.
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition);
LSTATUS RegCloseKey(HKEY key);
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);
// Implemented by the host registry only: on Windows the engine reaches it through GetProcAddress alone,
// so that the library does not import it.
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved);
using RegDeleteKeyExWFunction = LSTATUS (*)(HKEY key, LPCWSTR subKey, REGSAM view, DWORD reserved);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classLength, FILETIME* lastWriteTime);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorLength, FILETIME* lastWriteTime);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size);
LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* reserved, DWORD* type,
                      BYTE* data, DWORD* dataLength);

// Text.
LPWSTR CharNextW(LPCWSTR position);
int lstrcmpiW(LPCWSTR a, LPCWSTR b);
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteCount, LPWSTR buffer, int bufferUnits);
HRESULT VarUI4FromStr(LPCWSTR text, LCID locale, ULONG flags, ULONG* result);

// COM task allocator and object creation.
void* CoTaskMemAlloc(SIZE_T size);
void* CoTaskMemRealloc(void* block, SIZE_T size);
void CoTaskMemFree(void* block);
HRESULT CoCreateInstance(const CLSID& classId, IUnknown* outer, DWORD context, const IID& interfaceId, void** object);

// Modules and resources.
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags);
BOOL FreeLibrary(HMODULE module);
HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
void* LockResource(HGLOBAL data);
DWORD SizeofResource(HMODULE module, HRSRC resource);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD bufferUnits);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module);
FARPROC GetProcAddress(HMODULE module, const char* procName);

// Message formatting. Only the argument-array form exists here: `arguments` points to an array of
// pointers to NUL-terminated UTF-16 strings (each passed as a DWORD_PTR), or is null.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD messageId, DWORD languageId, LPWSTR buffer, DWORD size,
                     const DWORD_PTR* arguments);

// Last error, locks, debugging.
DWORD GetLastError();
void SetLastError(DWORD code);
BOOL InitializeCriticalSectionEx(CRITICAL_SECTION* lock, DWORD spinCount, DWORD flags);
void EnterCriticalSection(CRITICAL_SECTION* lock);
void LeaveCriticalSection(CRITICAL_SECTION* lock);
void DeleteCriticalSection(CRITICAL_SECTION* lock);
BOOL IsDebuggerPresent();
void OutputDebugStringW(LPCWSTR text);

// The HRESULT of the calling thread's last error.
inline HRESULT HResultFromLastError() { return HResultFromWin32(GetLastError()); }

}  // namespace platform
