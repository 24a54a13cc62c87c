// A small C image whose exports fault in the ways hardware faults come, one whose own handler takes
// its fault, and one that returns at once, for the loader's fault tests. DllRegisterServer writes a
// value and then writes through null.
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
__declspec(dllexport) HRESULT DivideByZero(void) { return 100 / zero; }
__declspec(dllexport) HRESULT IllegalInstruction(void) { __builtin_trap(); }
__declspec(dllexport) HRESULT Breakpoint(void) { __asm__ volatile("int3"); return S_OK; }
__declspec(dllexport) HRESULT CallNowhere(void) { return ((HRESULT (*)(void))(ULONG_PTR)nowhere)(); }
__declspec(dllexport) HRESULT StackOverflow(void) { char start = 0; return Deeper(&start); }
// Start-up routines of a table that holds an address where no code is, run by the runtime's
// _initterm: the wild call is made by the imported function, not by the image.
void __cdecl _initterm(void (__cdecl** begin)(void), void (__cdecl** end)(void));
static void (__cdecl* wildRoutines[])(void) = {(void (__cdecl*)(void))(ULONG_PTR)0x10010};
__declspec(dllexport) HRESULT WildRoutineThroughImport(void) {
    _initterm(wildRoutines, wildRoutines + 1);
    return S_OK;
}
// A jump where no code is, leaving a word on top of the stack that is no return address.
__declspec(dllexport) HRESULT JumpNowhereFromNoFrame(void) {
    __asm__ volatile("pushq $0x10020\n\tjmp *%0" : : "r"((ULONG_PTR)0x10010) : "memory");
    return S_OK;
}
// A bad pointer handed to an imported function faults inside it.
__declspec(dllexport) HRESULT BadPointerToImport(void) { return (HRESULT)wcslen((const wchar_t*)(nowhere + 4)); }

// Bad pointers given to imports that take a lock of the loader's or of the registry's while they use
// them: a name to look up, a handle to write, data to store. The address is no resource number, and
// unmapped.
static const void* const unmapped = (const void*)(ULONG_PTR)0x10010;
HMODULE self;

__declspec(dllexport) HRESULT BadNameToGetProcAddress(void) {
    return GetProcAddress(self, (const char*)unmapped) != NULL ? S_OK : E_FAIL;
}

__declspec(dllexport) HRESULT BadHandleOutOfGetModuleHandleEx(void) {
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    return GetModuleHandleExW(flags, (LPCWSTR)(void*)&self, (HMODULE*)unmapped) ? S_OK : E_FAIL;
}

__declspec(dllexport) HRESULT BadDataToRegSetValue(void) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\FaultingImage", 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) != 0) {
        return E_FAIL;
    }
    return (HRESULT)RegSetValueExW(key, L"Bad", 0, REG_BINARY, (const BYTE*)unmapped, 16);
}

// What TakeFault saw of the exception, and where its frame goes on.
static volatile DWORD seenCode;
static volatile ULONG_PTR seenAccess;
static volatile ULONG_PTR seenAddress;
extern char faultResume[];
void WriteUnderHandler(volatile int* where);

// The language handler of WriteUnderHandler: records the exception and resumes past the write.
EXCEPTION_DISPOSITION TakeFault(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)frame;
    (void)dispatcher;
    seenCode = record->ExceptionCode;
    seenAccess = record->ExceptionInformation[0];
    seenAddress = record->ExceptionInformation[1];
    context->Rip = (DWORD64)(ULONG_PTR)faultResume;
    return ExceptionContinueExecution;
}

// Writes through `where` (RCX) under the exception handler TakeFault.
__asm__(
    ".text\n"
    ".globl WriteUnderHandler\n"
    ".def WriteUnderHandler; .scl 2; .type 32; .endef\n"
    ".seh_proc WriteUnderHandler\n"
    "WriteUnderHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler TakeFault, @except\n"
    "    movl $1, (%rcx)\n"
    ".globl faultResume\n"
    "faultResume:\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");

// The language handler of WriteUnderFaultingHandler: faults itself, each time it is asked, so that
// every fault is dispatched inside the handler of the one before.
EXCEPTION_DISPOSITION FaultAgain(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)record;
    (void)frame;
    (void)context;
    (void)dispatcher;
    *nowhere = 2;
    return ExceptionContinueSearch;
}

// Writes through `where` (RCX) under the exception handler FaultAgain.
__asm__(
    ".text\n"
    ".globl WriteUnderFaultingHandler\n"
    ".def WriteUnderFaultingHandler; .scl 2; .type 32; .endef\n"
    ".seh_proc WriteUnderFaultingHandler\n"
    "WriteUnderFaultingHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler FaultAgain, @except\n"
    "    movl $1, (%rcx)\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");
void WriteUnderFaultingHandler(volatile int* where);

__declspec(dllexport) HRESULT FaultInEveryHandler(void) {
    WriteUnderFaultingHandler(nowhere);
    return S_OK;
}

// The exception code TakeFault saw for a write to address 0x20, or E_FAIL when its information was wrong.
__declspec(dllexport) HRESULT FaultTakenByItsHandler(void) {
    seenCode = 0;
    WriteUnderHandler(nowhere + 8);
    return seenAccess == 1 && seenAddress == 0x20 ? (HRESULT)seenCode : E_FAIL;
}

// The language handler of CallUnderHandler: records the exception and resumes the frame where its
// call returns, the call giving null.
EXCEPTION_DISPOSITION TakeFaultOfACall(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)frame;
    (void)dispatcher;
    seenCode = record->ExceptionCode;
    context->Rax = 0;
    return ExceptionContinueExecution;
}

// Calls GetProcAddress(self, unmapped) under the exception handler TakeFaultOfACall.
__asm__(
    ".text\n"
    ".globl CallUnderHandler\n"
    ".def CallUnderHandler; .scl 2; .type 32; .endef\n"
    ".seh_proc CallUnderHandler\n"
    "CallUnderHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler TakeFaultOfACall, @except\n"
    "    movq self(%rip), %rcx\n"
    "    movl $0x10010, %edx\n"
    "    call *__imp_GetProcAddress(%rip)\n"
    "    nop\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");
void* CallUnderHandler(void);

// The fault of GetProcAddress given a bad name, taken by the image's own handler above the import's
// frames: the exception code TakeFaultOfACall saw, or E_FAIL when the call did not fault.
__declspec(dllexport) HRESULT BadNameToGetProcAddressUnderHandler(void) {
    seenCode = 0;
    if (CallUnderHandler() != NULL || seenCode == 0) return E_FAIL;
    return (HRESULT)seenCode;
}

// A stack of the image's own, outside the thread's: an unwind may read no slot of it.
__attribute__((used, aligned(16))) char otherStack[65536];

// Raises exception 0xE0000002 with its stack pointer in otherStack, then goes back to its own stack.
__asm__(
    ".text\n"
    ".globl RaiseOffTheStack\n"
    ".def RaiseOffTheStack; .scl 2; .type 32; .endef\n"
    ".seh_proc RaiseOffTheStack\n"
    "RaiseOffTheStack:\n"
    "    pushq %rbx\n"
    "    .seh_pushreg %rbx\n"
    "    .seh_endprologue\n"
    "    movq %rsp, %rbx\n"
    "    leaq otherStack+65536(%rip), %rsp\n"
    "    subq $32, %rsp\n"
    "    movl $0xE0000002, %ecx\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    call *__imp_RaiseException(%rip)\n"
    "    movq %rbx, %rsp\n"
    "    popq %rbx\n"
    "    xorl %eax, %eax\n"
    "    ret\n"
    "    .seh_endproc\n"
    ".section .drectve\n"
    "    .ascii \" -export:RaiseOffTheStack\"\n"
    ".text\n");

// Raises exception 0xE0000003 from a stack that is not 16-byte aligned at the call.
__asm__(
    ".text\n"
    ".globl RaiseMisaligned\n"
    ".def RaiseMisaligned; .scl 2; .type 32; .endef\n"
    ".seh_proc RaiseMisaligned\n"
    "RaiseMisaligned:\n"
    "    subq $48, %rsp\n"
    "    .seh_stackalloc 48\n"
    "    .seh_endprologue\n"
    "    movl $0xE0000003, %ecx\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    call *__imp_RaiseException(%rip)\n"
    "    addq $48, %rsp\n"
    "    xorl %eax, %eax\n"
    "    ret\n"
    "    .seh_endproc\n"
    ".section .drectve\n"
    "    .ascii \" -export:RaiseMisaligned\"\n"
    ".text\n");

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
    if (reason == DLL_PROCESS_ATTACH) self = module;
    (void)reserved;
    return TRUE;
}
