// A small C image whose exports fault in the ways hardware faults come, and one that returns at once,
// for the loader's fault tests. DllRegisterServer writes a value and then writes through null.
#include <wchar.h>
#include <windows.h>

static volatile int zero;
static volatile int* volatile nowhere;

__attribute__((noinline)) static int Deeper(volatile char* above) {
    volatile char frame[512];
    frame[0] = above[0];
    if (zero != 0) return 0;
    return Deeper(frame) + frame[1];
}

__declspec(dllexport) HRESULT Fine(void) { return S_OK; }
__declspec(dllexport) HRESULT NullWrite(void) { *nowhere = 1; return S_OK; }
__declspec(dllexport) HRESULT NullRead(void) { return *nowhere; }
__declspec(dllexport) HRESULT DivideByZero(void) { return 1 / zero; }
__declspec(dllexport) HRESULT IllegalInstruction(void) { __builtin_trap(); }
__declspec(dllexport) HRESULT Breakpoint(void) { __asm__ volatile("int3"); return S_OK; }
__declspec(dllexport) HRESULT CallNowhere(void) { return ((HRESULT (*)(void))(ULONG_PTR)nowhere)(); }
__declspec(dllexport) HRESULT StackOverflow(void) { char start = 0; return Deeper(&start); }
// A bad pointer handed to an imported function faults inside it.
__declspec(dllexport) HRESULT BadPointerToImport(void) { return (HRESULT)wcslen((const wchar_t*)(nowhere + 4)); }

__declspec(dllexport) HRESULT DllRegisterServer(void) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\FaultingImage", 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) != 0) {
        return E_FAIL;
    }
    const DWORD value = 1;
    RegSetValueExW(key, L"Before", 0, REG_DWORD, (const BYTE*)&value, sizeof value);
    RegCloseKey(key);
    *nowhere = 1;
    return S_OK;
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return TRUE;
}
