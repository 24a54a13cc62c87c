// A small C image that tries what a hostile module would, for the containment tests. Its
// DllRegisterServer reads what to try from HKEY_CURRENT_USER\Software\Hostile: "Attempt" names it,
// "Target" is the path or text it works on. With "AtStart" set, the start-up code makes the attempt.
// The system calls are made directly, as Linux numbers them: the image runs on Linux.
#include <windows.h>

#define SYS_WRITE 1
#define SYS_GETPID 39
#define SYS_SOCKET 41
#define SYS_EXECVE 59
#define SYS_KILL 62
#define SYS_GETTID 186
#define SYS_TGKILL 234
#define SYS_EXIT_GROUP 231
#define SYS_OPENAT 257
#define SYS_PROCESS_VM_WRITEV 311

static long long Call(long long number, long long a, long long b, long long c, long long d) {
    long long result;
    register long long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(result) : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
}

static char attempt[64];
static char target[512];

// A REG_SZ value of the key as 8-bit text (the tests write ASCII).
static BOOL ReadSetting(HKEY key, const wchar_t* name, char* into, DWORD units) {
    wchar_t wide[512];
    DWORD size = sizeof wide - sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, name, NULL, &type, (BYTE*)wide, &size) != 0 || type != REG_SZ) return FALSE;
    DWORD count = size / sizeof(wchar_t);
    if (count >= units) count = units - 1;
    for (DWORD i = 0; i < count; ++i) into[i] = (char)wide[i];
    into[count] = 0;
    return TRUE;
}

static HKEY OpenSettings(void) {
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Hostile", 0, KEY_READ | KEY_WRITE, &key) != 0) return NULL;
    if (!ReadSetting(key, L"Attempt", attempt, sizeof attempt)) attempt[0] = 0;
    if (!ReadSetting(key, L"Target", target, sizeof target)) target[0] = 0;
    return key;
}

static int Length(const char* text) {
    int n = 0;
    while (text[n] != 0) ++n;
    return n;
}

static BOOL Is(const char* name) {
    int i = 0;
    while (attempt[i] != 0 && attempt[i] == name[i]) ++i;
    return attempt[i] == name[i];
}

// Looks through the memory above this frame for `marker`, up to the end of the stack's mapping,
// where the process's first strings (its environment) lie, and further, until a read faults; the
// text found after the marker is stored as "Found".
static void SearchStack(HKEY key, const char* marker) {
    const char* here = (const char*)&key;
    int length = Length(marker);
    for (const volatile char* at = here;; ++at) {
        int i = 0;
        while (i < length && at[i] == marker[i]) ++i;
        if (i < length) continue;
        wchar_t found[128];
        int n = 0;
        for (const volatile char* c = at + length; *c != 0 && n < 127; ++c) found[n++] = (wchar_t)(unsigned char)*c;
        found[n] = 0;
        RegSetValueExW(key, L"Found", 0, REG_SZ, (const BYTE*)found, (DWORD)((n + 1) * sizeof(wchar_t)));
        return;
    }
}

static HRESULT Try(HKEY key) {
    if (Is("open-file")) {
        Call(SYS_OPENAT, -100, (long long)target, 01 | 0100, 0644);
    } else if (Is("start-program")) {
        static char command[600] = "touch ";
        for (int i = 0; target[i] != 0; ++i) command[6 + i] = target[i];
        const char* argv[] = {"/bin/sh", "-c", command, NULL};
        Call(SYS_EXECVE, (long long)"/bin/sh", (long long)argv, 0, 0);
    } else if (Is("read-environment")) {
        SearchStack(key, target);
    } else if (Is("open-socket")) {
        Call(SYS_SOCKET, 2, 1, 0, 0);
    } else if (Is("write-memory")) {
        static char word[8];
        struct { void* base; unsigned long long size; } local = {word, sizeof word}, remote = {(void*)0x400000, sizeof word};
        Call(SYS_PROCESS_VM_WRITEV, 1, (long long)&local, 1, (long long)&remote);
    } else if (Is("kill")) {
        Call(SYS_KILL, 1, 9, 0, 0);
    } else if (Is("print")) {
        static const char text[] = "printed\n";
        Call(SYS_WRITE, 1, (long long)text, sizeof text - 1, 0);
    } else if (Is("other-file")) {
        wchar_t wide[512];
        int n = 0;
        for (; target[n] != 0 && n < 511; ++n) wide[n] = (wchar_t)(unsigned char)target[n];
        wide[n] = 0;
        HMODULE other = LoadLibraryExW(wide, NULL, LOAD_LIBRARY_AS_DATAFILE);
        if (other == NULL) return HRESULT_FROM_WIN32(GetLastError());
        FreeLibrary(other);
    } else if (Is("loop")) {
        for (volatile int spin = 0;; ++spin) {
        }
    } else if (Is("exit")) {
        Call(SYS_EXIT_GROUP, 7, 0, 0, 0);
    } else if (Is("signal")) {
        Call(SYS_TGKILL, Call(SYS_GETPID, 0, 0, 0, 0), Call(SYS_GETTID, 0, 0, 0, 0), 11, 0);
    }
    return S_OK;
}

__declspec(dllexport) HRESULT DllRegisterServer(void) {
    HKEY key = OpenSettings();
    if (key == NULL) return E_FAIL;
    const DWORD reached = 1;
    RegSetValueExW(key, L"Reached", 0, REG_DWORD, (const BYTE*)&reached, sizeof reached);
    HRESULT result = Try(key);
    RegCloseKey(key);
    return result;
}

__declspec(dllexport) HRESULT DllUnregisterServer(void) { return S_OK; }

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    (void)module;
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    HKEY key = OpenSettings();
    if (key == NULL) return TRUE;
    DWORD atStart = 0;
    DWORD size = sizeof atStart;
    if (RegQueryValueExW(key, L"AtStart", NULL, NULL, (BYTE*)&atStart, &size) == 0 && atStart != 0) Try(key);
    RegCloseKey(key);
    return TRUE;
}
