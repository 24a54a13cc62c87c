// The platform surface on Windows that the library calls: every function forwards to the real API of the
// same name. RegDeleteKeyExW has no pass-through: the engine finds it by name at run time, so that the
// library still loads where the registry module lacks it. What only tools and tests call is in
// win_api_windows_tools.cpp, an object of its own that the library's link leaves out, imports and all.
#include "platform/win_api.h"
#include "platform/windows/native_types.h"

namespace platform {

// ---- Registry ----------------------------------------------------------------------------------------
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result) {
    // The leading :: is essential: inside namespace platform the bare name would find this wrapper
    // and recurse. Native(result) reinterprets the caller's own variable, so the API writes the
    // opened key straight into it and nothing is copied back.
    return ::RegOpenKeyExW(Native(key), Native(subKey), options, access, Native(result));
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options, REGSAM access,
                        const SECURITY_ATTRIBUTES* security, HKEY* result, DWORD* disposition) {
    // The API's parameter is not const, hence the const_cast. The structure is reinterpreted, not
    // converted, so its layout has to match the Windows one.
    return ::RegCreateKeyExW(Native(key), Native(subKey), reserved, Native(keyClass), options, access,
                             reinterpret_cast<::LPSECURITY_ATTRIBUTES>(const_cast<SECURITY_ATTRIBUTES*>(security)),
                             Native(result), Native(disposition));
}

LSTATUS RegCloseKey(HKEY key) { return ::RegCloseKey(Native(key)); }

// This takes no registry view argument, and the API refuses a key that still has subkeys, so a
// tree has to be deleted from its leaves upwards.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) { return ::RegDeleteKeyW(Native(key), Native(subKey)); }

// Indexes shift as subkeys disappear: after deleting index 0, the former index 1 is at 0. A loop
// that deletes while it enumerates must not simply count upwards.
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                      DWORD* classLength, FILETIME* lastWriteTime) {
    return ::RegEnumKeyExW(Native(key), index, Native(name), Native(nameLength), Native(reserved), Native(keyClass),
                           Native(classLength), Native(lastWriteTime));
}

LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR keyClass, DWORD* classLength, DWORD* reserved, DWORD* subKeys,
                         DWORD* maxSubKeyLength, DWORD* maxClassLength, DWORD* values, DWORD* maxValueNameLength,
                         DWORD* maxValueLength, DWORD* securityDescriptorLength, FILETIME* lastWriteTime) {
    // Native keeps a null pointer null, so outputs the caller does not want can be passed as
    // nullptr.
    return ::RegQueryInfoKeyW(Native(key), Native(keyClass), Native(classLength), Native(reserved), Native(subKeys),
                              Native(maxSubKeyLength), Native(maxClassLength), Native(values),
                              Native(maxValueNameLength), Native(maxValueLength), Native(securityDescriptorLength),
                              Native(lastWriteTime));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
    // The size counts bytes, not characters: a REG_DWORD passes 4.
    return ::RegSetValueExW(Native(key), Native(valueName), reserved, type, data, size);
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) { return ::RegDeleteValueW(Native(key), Native(valueName)); }

// ---- Text --------------------------------------------------------------------------------------------
LPWSTR CharNextW(LPCWSTR position) { return reinterpret_cast<LPWSTR>(::CharNextW(Native(position))); }

int lstrcmpiW(LPCWSTR a, LPCWSTR b) { return ::lstrcmpiW(Native(a), Native(b)); }

int MultiByteToWideChar(UINT codePage, DWORD flags, const char* bytes, int byteCount, LPWSTR buffer, int bufferUnits) {
    // The two lengths use different units: byteCount counts input bytes, bufferUnits counts UTF-16
    // units of output.
    return ::MultiByteToWideChar(codePage, flags, bytes, byteCount, Native(buffer), bufferUnits);
}

HRESULT VarUI4FromStr(LPCWSTR text, LCID locale, ULONG flags, ULONG* result) {
    // The const_cast suits headers that declare the text parameter without const. The result is
    // written through a reinterpreted pointer, which holds because native_types.h asserts that
    // both ULONG types have the same size.
    return ::VarUI4FromStr(const_cast<::LPOLESTR>(Native(text)), locale, flags, reinterpret_cast<::ULONG*>(result));
}

// ---- COM ---------------------------------------------------------------------------------------------
void* CoTaskMemAlloc(SIZE_T size) { return ::CoTaskMemAlloc(size); }
// When growing fails, the result is null and the old block stays allocated, so keep the old
// pointer until the result has been checked.
void* CoTaskMemRealloc(void* block, SIZE_T size) { return ::CoTaskMemRealloc(block, size); }
// Null is accepted, so an output pointer that was never filled can be freed unconditionally.
void CoTaskMemFree(void* block) { ::CoTaskMemFree(block); }

HRESULT CoCreateInstance(const CLSID& classId, IUnknown* outer, DWORD context, const IID& interfaceId, void** object) {
    return ::CoCreateInstance(reinterpret_cast<const ::CLSID&>(classId), reinterpret_cast<::IUnknown*>(outer), context,
                              reinterpret_cast<const ::IID&>(interfaceId), object);
}

// ---- Modules and resources ---------------------------------------------------------------------------
HMODULE LoadLibraryExW(LPCWSTR fileName, HANDLE file, DWORD flags) {
    return reinterpret_cast<HMODULE>(::LoadLibraryExW(Native(fileName), file, flags));
}

BOOL FreeLibrary(HMODULE module) { return ::FreeLibrary(Native(module)); }

HRSRC FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type) {
    // Name and type may be integer ids carried in the pointer value. They are passed on as bits
    // and must not be read as text here.
    return reinterpret_cast<HRSRC>(::FindResourceW(Native(module), Native(name), Native(type)));
}

HGLOBAL LoadResource(HMODULE module, HRSRC resource) { return ::LoadResource(Native(module), Native(resource)); }

void* LockResource(HGLOBAL data) { return ::LockResource(data); }

// The size comes from the HRSRC that FindResourceW gave, not from the HGLOBAL of LoadResource.
DWORD SizeofResource(HMODULE module, HRSRC resource) { return ::SizeofResource(Native(module), Native(resource)); }

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD bufferUnits) {
    // A result equal to bufferUnits means the path was cut: with 260 units, 259 is the longest
    // path that fits beside its terminator.
    return ::GetModuleFileNameW(Native(module), Native(buffer), bufferUnits);
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
    // This adds no reference to the module, so the handle must not be given to FreeLibrary.
    return reinterpret_cast<HMODULE>(::GetModuleHandleW(Native(moduleName)));
}

BOOL GetModuleHandleExW(DWORD flags, LPCWSTR nameOrAddress, HMODULE* module) {
    // Depending on the flags, nameOrAddress is text or an address inside a module, so only its
    // bits are forwarded.
    return ::GetModuleHandleExW(flags, Native(nameOrAddress), reinterpret_cast<::HMODULE*>(module));
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
    // The step through void (*)() avoids compiler warnings about casting between unrelated
    // function types. A missing export stays null, and a found one must be cast to its real
    // signature before it is called.
    return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(::GetProcAddress(Native(module), procName)));
}

// ---- Last error, locks, debugging --------------------------------------------------------------------
DWORD GetLastError() { return ::GetLastError(); }

BOOL InitializeCriticalSectionEx(CRITICAL_SECTION* lock, DWORD spinCount, DWORD flags) {
    // The Windows lock is built in place inside lock->storage, so the object must not be copied or
    // moved between this call and DeleteCriticalSection.
    return ::InitializeCriticalSectionEx(Native(lock), spinCount, flags);
}
// The owning thread may enter again, and each entry needs its own LeaveCriticalSection.
void EnterCriticalSection(CRITICAL_SECTION* lock) { ::EnterCriticalSection(Native(lock)); }
void LeaveCriticalSection(CRITICAL_SECTION* lock) { ::LeaveCriticalSection(Native(lock)); }
void DeleteCriticalSection(CRITICAL_SECTION* lock) { ::DeleteCriticalSection(Native(lock)); }

BOOL IsDebuggerPresent() { return ::IsDebuggerPresent(); }
void OutputDebugStringW(LPCWSTR text) { ::OutputDebugStringW(Native(text)); }

}  // namespace platform
