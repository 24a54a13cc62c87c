// A small C image that hands the functions it imports what Windows' own DLLs fault on or refuse:
// pointers that cannot be read or written, blocks the allocator never gave, and stacks whose return
// address leads nowhere or into the host's code. Its handler records what it is asked to take.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define UNMAPPED ((void*)(ULONG_PTR)0x10010)

static char buffer[64];
static const char readOnly[64] = {1};
static const CONTEXT readOnlyContext = {0};

// What Watch saw, and how often it was asked.
static volatile LONG watchCalls;
static volatile DWORD seenCode;
static volatile ULONG_PTR seenKind;
static volatile ULONG_PTR seenAddress;

// The handler of CallUnderWatch: takes an access violation, resuming the frame where the function
// that faulted returns, giving zero; lets everything else pass.
EXCEPTION_DISPOSITION Watch(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)frame;
    (void)dispatcher;
    ++watchCalls;
    seenCode = record->ExceptionCode;
    seenKind = record->ExceptionInformation[0];
    seenAddress = record->ExceptionInformation[1];
    if (seenCode != EXCEPTION_ACCESS_VIOLATION) return ExceptionContinueSearch;
    context->Rax = 0;
    return ExceptionContinueExecution;
}

typedef HRESULT (*Body)(void);

// Calls `body` (RCX) under the exception handler Watch.
__asm__(
    ".text\n"
    ".globl CallUnderWatch\n"
    ".def CallUnderWatch; .scl 2; .type 32; .endef\n"
    ".seh_proc CallUnderWatch\n"
    "CallUnderWatch:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler Watch, @except\n"
    "    call *%rcx\n"
    "    nop\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");
HRESULT CallUnderWatch(Body body);

// The exception code Watch took after `body` ran, when it saw the access `kind` of `address`; else E_FAIL.
static HRESULT Watched(Body body, ULONG_PTR kind, const void* address) {
    watchCalls = 0;
    seenCode = 0;
    seenKind = 0;
    seenAddress = 0;
    CallUnderWatch(body);
    return seenKind == kind && seenAddress == (ULONG_PTR)address ? (HRESULT)seenCode : E_FAIL;
}

// Called through pointers the compiler cannot see through, so that each is a call of the import.
static void* (*volatile copy)(void*, const void*, size_t) = memcpy;
static void* (*volatile move)(void*, const void*, size_t) = memmove;
static void* (*volatile fill)(void*, int, size_t) = memset;

static HRESULT RaiseWithUnreadableArguments(void) {
    RaiseException(0xE0000030, 0, 2, (const ULONG_PTR*)UNMAPPED);
    return buffer[0];
}
static HRESULT CaptureIntoUnmapped(void) {
    RtlCaptureContext((CONTEXT*)UNMAPPED);
    return buffer[0];
}
static HRESULT CaptureIntoReadOnly(void) {
    RtlCaptureContext((CONTEXT*)&readOnlyContext);
    return buffer[0];
}
static HRESULT UnwindWithUnreadableRecord(void) {
    CONTEXT context;
    RtlUnwindEx(NULL, NULL, (EXCEPTION_RECORD*)UNMAPPED, NULL, &context, NULL);
    return buffer[0];
}
static HRESULT UnwindWithReadOnlyRecord(void) {
    CONTEXT context;
    RtlUnwindEx(NULL, NULL, (EXCEPTION_RECORD*)readOnly, NULL, &context, NULL);
    return buffer[0];
}
static HRESULT CopyFromUnmapped(void) { return copy(buffer, UNMAPPED, 16) != NULL ? S_OK : E_FAIL; }
static HRESULT CopyIntoReadOnly(void) { return copy((void*)readOnly, buffer, 16) != NULL ? S_OK : E_FAIL; }
static HRESULT MoveFromUnmapped(void) { return move(buffer, UNMAPPED, 16) != NULL ? S_OK : E_FAIL; }
static HRESULT FillReadOnly(void) { return fill((void*)(readOnly + 8), 0, 16) != NULL ? S_OK : E_FAIL; }

// Memory of the loader's that the image can reach: the runtime's standard streams, which __iob_func
// gives. Writable, but none of the image's: served functions refuse to write there.
static void* LoadersMemory(void) { return __iob_func(); }
static HRESULT CopyIntoTheLoader(void) { return copy(LoadersMemory(), buffer, 16) != NULL ? S_OK : E_FAIL; }
static HRESULT FillTheLoader(void) { return fill(LoadersMemory(), 0, 16) != NULL ? S_OK : E_FAIL; }
static HRESULT SectionInTheLoader(void) {
    InitializeCriticalSection((CRITICAL_SECTION*)LoadersMemory());
    return buffer[0];
}
// What is the image's own: a block the runtime gave it (inside it too), its stack, its data.
__declspec(dllexport) HRESULT WriteWhereTheImageMay(void) {
    static CRITICAL_SECTION inData;
    CRITICAL_SECTION onStack;
    char* block = malloc(64);
    if (block == NULL) return E_OUTOFMEMORY;
    HRESULT result = copy(block + 8, buffer, 56) != NULL && fill(block, 1, 64) != NULL ? S_OK : E_FAIL;
    CRITICAL_SECTION* sections[] = {&inData, &onStack, (CRITICAL_SECTION*)block};
    for (int i = 0; i < 3; ++i) {
        InitializeCriticalSection(sections[i]);
        EnterCriticalSection(sections[i]);
        LeaveCriticalSection(sections[i]);
        DeleteCriticalSection(sections[i]);
    }
    free(block);
    return result;
}

// A path, and a value's data, asked for into a 64-byte block with room claimed for 4,096 units: the
// function's write would run past the block, into the allocator's memory. The exception code when the
// access violation names a write just past the block (the allocator may round the block up a little);
// else E_FAIL.
static char* smallBlock;
static HRESULT PathIntoASmallBlock(void) {
    GetModuleFileNameW(NULL, (WCHAR*)smallBlock, 4096);
    return buffer[0];
}
static HRESULT ValueIntoASmallBlock(void) {
    DWORD size = 4096;
    RegQueryValueExW(HKEY_CURRENT_USER, L"NoSuchValue", NULL, NULL, (BYTE*)smallBlock, &size);
    return buffer[0];
}
static HRESULT WatchedPastASmallBlock(Body body) {
    smallBlock = malloc(64);
    if (smallBlock == NULL) return E_OUTOFMEMORY;
    Watched(body, 1, NULL);
    const ULONG_PTR past = seenAddress - (ULONG_PTR)smallBlock;
    free(smallBlock);
    return seenKind == 1 && past >= 64 && past <= 128 ? (HRESULT)seenCode : E_FAIL;
}
__declspec(dllexport) HRESULT PathIntoASmallBlockWatched(void) { return WatchedPastASmallBlock(PathIntoASmallBlock); }
__declspec(dllexport) HRESULT ValueIntoASmallBlockWatched(void) { return WatchedPastASmallBlock(ValueIntoASmallBlock); }

__declspec(dllexport) HRESULT CopyIntoTheLoaderWatched(void) { return Watched(CopyIntoTheLoader, 1, LoadersMemory()); }
__declspec(dllexport) HRESULT FillTheLoaderWatched(void) { return Watched(FillTheLoader, 1, LoadersMemory()); }
__declspec(dllexport) HRESULT SectionInTheLoaderWatched(void) { return Watched(SectionInTheLoader, 1, LoadersMemory()); }
__declspec(dllexport) HRESULT RaiseWithUnreadableArgumentsWatched(void) {
    return Watched(RaiseWithUnreadableArguments, 0, UNMAPPED);
}
__declspec(dllexport) HRESULT CaptureIntoUnmappedWatched(void) {
    return Watched(CaptureIntoUnmapped, 1, (const char*)UNMAPPED + 0x30);
}
__declspec(dllexport) HRESULT CaptureIntoReadOnlyWatched(void) {
    return Watched(CaptureIntoReadOnly, 1, (const char*)&readOnlyContext + 0x30);
}
__declspec(dllexport) HRESULT UnwindWithUnreadableRecordWatched(void) {
    return Watched(UnwindWithUnreadableRecord, 0, UNMAPPED);
}
__declspec(dllexport) HRESULT UnwindWithReadOnlyRecordWatched(void) {
    return Watched(UnwindWithReadOnlyRecord, 1, readOnly);
}
__declspec(dllexport) HRESULT CopyFromUnmappedWatched(void) { return Watched(CopyFromUnmapped, 0, UNMAPPED); }
__declspec(dllexport) HRESULT CopyIntoReadOnlyWatched(void) { return Watched(CopyIntoReadOnly, 1, readOnly); }
__declspec(dllexport) HRESULT MoveFromUnmappedWatched(void) { return Watched(MoveFromUnmapped, 0, UNMAPPED); }
__declspec(dllexport) HRESULT FillReadOnlyWatched(void) { return Watched(FillReadOnly, 1, readOnly + 8); }
__declspec(dllexport) HRESULT CopyFromUnmapped_(void) { return CopyFromUnmapped(); }
__declspec(dllexport) HRESULT RaiseWithUnreadableArguments_(void) { return RaiseWithUnreadableArguments(); }

// ---- Blocks the allocator never gave, or took back already, each freed under Watch ---------------

static HRESULT FreeTaskBlockTwice(void) {
    void* block = CoTaskMemAlloc(16);
    CoTaskMemFree(block);
    CoTaskMemFree(block);
    return S_OK;
}
static HRESULT FreeTaskBlockNeverGiven(void) {
    CoTaskMemFree(buffer + 16);
    return S_OK;
}
static HRESULT ReallocateTaskBlockNeverGiven(void) { return CoTaskMemRealloc(buffer, 32) != NULL ? S_OK : E_FAIL; }
static void* (*volatile allocate)(size_t) = malloc;
static void (*volatile release)(void*) = free;
static HRESULT FreeHeapBlockTwice(void) {
    void* block = allocate(16);
    release(block);
    release(block);
    return S_OK;
}

__declspec(dllexport) HRESULT FreeTaskBlockTwiceWatched(void) { return Watched(FreeTaskBlockTwice, 0, NULL); }
__declspec(dllexport) HRESULT FreeTaskBlockNeverGivenWatched(void) { return Watched(FreeTaskBlockNeverGiven, 0, NULL); }
__declspec(dllexport) HRESULT ReallocateTaskBlockNeverGivenWatched(void) {
    return Watched(ReallocateTaskBlockNeverGiven, 0, NULL);
}
__declspec(dllexport) HRESULT FreeHeapBlockTwiceWatched(void) { return Watched(FreeHeapBlockTwice, 0, NULL); }

// How often Watch was asked in the last watched call.
__declspec(dllexport) HRESULT WatchCalls(void) { return (HRESULT)watchCalls; }

// ---- Jumps into an import with a return address that leads nowhere, or into the host's code --------
// Each leaves the stack as a call would (aligned), with a return address where nothing is mapped, or
// an address of the stack (no code), or an address inside the host's RaiseException past the
// instructions that make RBP its frame; RBP points where nothing is mapped.
#define JUMP_INTO(name, import, argument, returnAddress)                  \
    __asm__(".text\n"                                                     \
            ".globl " #name "\n"                                          \
            ".def " #name "; .scl 2; .type 32; .endef\n"                  \
            #name ":\n"                                                   \
            "    leaq buffer(%rip), %rcx\n"                               \
            "    movl $0x10010, %" argument "\n"                          \
            "    movl $16, %r8d\n"                                        \
            "    movq $0x10000, %rbp\n"                                   \
            "    subq $8, %rsp\n"                                         \
            returnAddress                                                 \
            "    jmp *__imp_" #import "(%rip)\n"                          \
            ".section .drectve\n"                                         \
            "    .ascii \" -export:" #name "\"\n"                         \
            ".text\n")

#define NOWHERE "    pushq $0x10020\n"
#define TO_THE_STACK "    movq %rsp, %rax\n    pushq %rax\n"
#define INTO_THE_HOST "    movq __imp_RaiseException(%rip), %rax\n    addq $8, %rax\n    pushq %rax\n"

JUMP_INTO(JumpIntoCopyReturningNowhere, memcpy, "edx", NOWHERE);
JUMP_INTO(JumpIntoLengthReturningNowhere, strlen, "ecx", NOWHERE);
JUMP_INTO(JumpIntoCopyReturningToTheStack, memcpy, "edx", TO_THE_STACK);
JUMP_INTO(JumpIntoLengthReturningToTheStack, strlen, "ecx", TO_THE_STACK);
JUMP_INTO(JumpIntoCopyReturningIntoTheHost, memcpy, "edx", INTO_THE_HOST);
JUMP_INTO(JumpIntoLengthReturningIntoTheHost, strlen, "ecx", INTO_THE_HOST);

__declspec(dllexport) HRESULT Fine(void) { return S_OK; }
