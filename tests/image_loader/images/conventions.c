// A small C image whose code returns to the loader with the registers the calling convention keeps
// (RBX, RBP, RSI, RDI, R12-R15, XMM6, XMM15) changed: a TLS callback, exports, and a start-up routine
// run by the runtime's _initterm; and DllUnregisterServer returns with its arguments' stack popped
// (its stack pointer 16 bytes up). DllRegisterServer writes a value before it returns S_OK.
#include <windows.h>

// Puts garbage in every register the convention keeps, then returns EAX = 0.
#define CLOBBER                                   \
    "    movabsq $0xDEAD00000000BAD0, %rax\n"     \
    "    movq %rax, %rbx\n"                       \
    "    movq %rax, %rbp\n"                       \
    "    movq %rax, %rsi\n"                       \
    "    movq %rax, %rdi\n"                       \
    "    movq %rax, %r12\n"                       \
    "    movq %rax, %r13\n"                       \
    "    movq %rax, %r14\n"                       \
    "    movq %rax, %r15\n"                       \
    "    movq %rax, %xmm6\n"                      \
    "    movq %rax, %xmm15\n"                     \
    "    xorl %eax, %eax\n"                       \
    "    ret\n"

__asm__(
    ".text\n"
    ".globl Clobber\n"
    ".def Clobber; .scl 2; .type 32; .endef\n"
    "Clobber:\n" CLOBBER
    ".section .drectve\n"
    "    .ascii \" -export:Clobber\"\n"
    ".text\n");

void NTAPI Clobber(PVOID module, DWORD reason, PVOID reserved);
__attribute__((section(".CRT$XLB"), used)) const PIMAGE_TLS_CALLBACK clobberingCallback = Clobber;

void __cdecl _initterm(void (__cdecl** begin)(void), void (__cdecl** end)(void));
static void (__cdecl* clobberingRoutines[])(void) = {(void (__cdecl*)(void))Clobber, (void (__cdecl*)(void))Clobber};
__declspec(dllexport) HRESULT ClobberThroughInitterm(void) {
    _initterm(clobberingRoutines, clobberingRoutines + 2);
    return S_OK;
}

HRESULT WriteValue(void) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\ClobberingImage", 0, NULL, 0, KEY_WRITE, NULL, &key, NULL) != 0) {
        return E_FAIL;
    }
    const DWORD value = 1;
    RegSetValueExW(key, L"Written", 0, REG_DWORD, (const BYTE*)&value, sizeof value);
    RegCloseKey(key);
    return S_OK;
}

// WriteValue's result, with the kept registers changed.
__asm__(
    ".text\n"
    ".globl DllRegisterServer\n"
    ".def DllRegisterServer; .scl 2; .type 32; .endef\n"
    "DllRegisterServer:\n"
    "    subq $40, %rsp\n"
    "    call WriteValue\n"
    "    addq $40, %rsp\n"
    "    movl %eax, %ecx\n"
    "    movabsq $0xDEAD00000000BAD0, %rax\n"
    "    movq %rax, %rbx\n"
    "    movq %rax, %rbp\n"
    "    movq %rax, %rsi\n"
    "    movq %rax, %rdi\n"
    "    movq %rax, %r12\n"
    "    movq %rax, %r13\n"
    "    movq %rax, %r14\n"
    "    movq %rax, %r15\n"
    "    movq %rax, %xmm6\n"
    "    movq %rax, %xmm15\n"
    "    movl %ecx, %eax\n"
    "    ret\n"
    ".section .drectve\n"
    "    .ascii \" -export:DllRegisterServer\"\n"
    ".text\n");

__asm__(
    ".text\n"
    ".globl DllUnregisterServer\n"
    ".def DllUnregisterServer; .scl 2; .type 32; .endef\n"
    "DllUnregisterServer:\n"
    "    xorl %eax, %eax\n"
    "    ret $16\n"
    ".section .drectve\n"
    "    .ascii \" -export:DllUnregisterServer\"\n"
    ".text\n");

__declspec(dllexport) HRESULT Fine(void) { return S_OK; }

// What a served function leaves to the image: the volatile registers (RCX, RDX, R8-R11) right after
// RegOpenKeyExW returned, then the 4 KiB of stack below the caller's frame, where the function's own
// frames were. Damaged code that returns through a stale slot or calls through a leftover register
// would find there whatever the loader left. And what the image finds below its stack when it is
// called, where the loader's own frames ran before the call.
__declspec(dllexport) unsigned long long leftBehind[6 + 512];
__declspec(dllexport) unsigned long long foundAtEntry[512];
__attribute__((used)) static const WCHAR noSuchKey[] = L"Software\\NoSuchKeyOfTheConventionsImage";

// A frame of 0x100 bytes, cleared first, so that the stack arguments a served function's caller may
// have are the image's own.
__asm__(
    ".text\n"
    ".globl LeaveBehind\n"
    ".def LeaveBehind; .scl 2; .type 32; .endef\n"
    "LeaveBehind:\n"
    "    pushq %rbx\n"
    "    pushq %rsi\n"
    "    pushq %rdi\n"
    "    leaq -0x1000(%rsp), %rsi\n"
    "    leaq foundAtEntry(%rip), %rdi\n"
    "    movl $512, %ecx\n"
    "    cld\n"
    "    rep movsq\n"
    "    subq $0x100, %rsp\n"
    "    movq %rsp, %rdi\n"
    "    movl $0x20, %ecx\n"
    "    xorl %eax, %eax\n"
    "    cld\n"
    "    rep stosq\n"
    "    leaq leftBehind(%rip), %rbx\n"
    "    movq $0xFFFFFFFF80000001, %rcx\n"
    "    leaq noSuchKey(%rip), %rdx\n"
    "    xorl %r8d, %r8d\n"
    "    movl $0x20019, %r9d\n"
    "    leaq 0xF8(%rsp), %rax\n"
    "    movq %rax, 0x20(%rsp)\n"
    "    call *__imp_RegOpenKeyExW(%rip)\n"
    "    movq %rcx, 0(%rbx)\n"
    "    movq %rdx, 8(%rbx)\n"
    "    movq %r8, 16(%rbx)\n"
    "    movq %r9, 24(%rbx)\n"
    "    movq %r10, 32(%rbx)\n"
    "    movq %r11, 40(%rbx)\n"
    "    leaq -0x1000(%rsp), %rsi\n"
    "    leaq 48(%rbx), %rdi\n"
    "    movl $512, %ecx\n"
    "    rep movsq\n"
    "    addq $0x100, %rsp\n"
    "    popq %rdi\n"
    "    popq %rsi\n"
    "    popq %rbx\n"
    "    xorl %eax, %eax\n"
    "    ret\n"
    ".section .drectve\n"
    "    .ascii \" -export:LeaveBehind\"\n"
    ".text\n");
