// A small C image with a forwarded export (forwarder.def): its entry point records in the registry
// that it ran, so a test can tell a load refused before any code ran from one refused after.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        HKEY key;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\VorlenForwarder", 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                            NULL) == ERROR_SUCCESS) {
            const DWORD one = 1;
            RegSetValueExW(key, L"Attached", 0, REG_DWORD, (const BYTE*)&one, sizeof one);
            RegCloseKey(key);
        }
    }
    return TRUE;
}

HRESULT Fine(void) { return S_OK; }
