// A small C image whose handlers raise and unwind from inside themselves, and record the exception
// flags they are called with then: a raise inside a dispatch's handler (a nested exception) and an
// unwind inside an unwind's handler (a collided unwind).
#include <windows.h>

static volatile DWORD nestedFlags;
static volatile DWORD collidedFlags;
static volatile int unwindCalls;
static void* outerFrame;
extern char outerResume[];

// ---- Nested: the handler of RaiseUnderNestingHandler raises again while the dispatch calls it ----

// Raises 0xE0000010 from its first call; records the flags it sees 0xE0000011 with. Takes nothing.
EXCEPTION_DISPOSITION RaiseAgain(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)frame;
    (void)context;
    (void)dispatcher;
    if (record->ExceptionCode == 0xE0000010) RaiseException(0xE0000011, 0, 0, NULL);
    if (record->ExceptionCode == 0xE0000011) nestedFlags = record->ExceptionFlags;
    return ExceptionContinueSearch;
}

__asm__(
    ".text\n"
    ".globl RaiseUnderNestingHandler\n"
    ".def RaiseUnderNestingHandler; .scl 2; .type 32; .endef\n"
    ".seh_proc RaiseUnderNestingHandler\n"
    "RaiseUnderNestingHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler RaiseAgain, @except\n"
    "    movl $0xE0000010, %ecx\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    call *__imp_RaiseException(%rip)\n"
    "    nop\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");
void RaiseUnderNestingHandler(void);

// Raises the nested exception, which no frame takes: the call ends unhandled.
__declspec(dllexport) HRESULT RaiseNested(void) {
    nestedFlags = 0;
    RaiseUnderNestingHandler();
    return E_FAIL;
}

// The flags the handler saw the nested exception with.
__declspec(dllexport) HRESULT NestedFlags(void) { return (HRESULT)nestedFlags; }

// ---- Collided: the unwind handler of Middle unwinds again while an unwind calls it ----------------

// The handler of Outer: takes every exception by unwinding to outerResume, which returns 1.
EXCEPTION_DISPOSITION UnwindToOuter(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)dispatcher;
    if ((record->ExceptionFlags & EXCEPTION_UNWINDING) != 0) return ExceptionContinueSearch;
    outerFrame = frame;
    RtlUnwindEx(frame, outerResume, record, (void*)1, context, NULL);
    return ExceptionContinueSearch;
}

// The unwind handler of Middle: from its first call unwinds again, to outerResume returning 2; records
// the flags of its second.
EXCEPTION_DISPOSITION UnwindAgain(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)frame;
    (void)dispatcher;
    if (++unwindCalls == 1) {
        RtlUnwindEx(outerFrame, outerResume, record, (void*)2, context, NULL);
    } else {
        collidedFlags = record->ExceptionFlags;
    }
    return ExceptionContinueSearch;
}

__asm__(
    ".text\n"
    ".globl Middle\n"
    ".def Middle; .scl 2; .type 32; .endef\n"
    ".seh_proc Middle\n"
    "Middle:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler UnwindAgain, @unwind\n"
    "    movl $0xE0000020, %ecx\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    call *__imp_RaiseException(%rip)\n"
    "    nop\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n"
    ".globl Outer\n"
    ".def Outer; .scl 2; .type 32; .endef\n"
    ".seh_proc Outer\n"
    "Outer:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler UnwindToOuter, @except, @unwind\n"
    "    xorl %eax, %eax\n"
    "    call Middle\n"
    ".globl outerResume\n"
    "outerResume:\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n");
long long Outer(void);

// The collided unwind's result (2) in the low byte, above it the flags Middle's handler saw when
// the collided unwind called it again.
__declspec(dllexport) HRESULT UnwindCollided(void) {
    collidedFlags = 0;
    unwindCalls = 0;
    const long long reached = Outer();
    return (HRESULT)(collidedFlags << 8 | (DWORD)reached);
}

// ---- Vectored handlers: asked before the frames' handlers -----------------------------------------

// Each handler that ran, in order, as hex digits.
static volatile DWORD order;
extern char vectoredResume[];

static LONG CALLBACK AppendOne(EXCEPTION_POINTERS* pointers) {
    (void)pointers;
    order = order << 4 | 1;
    return EXCEPTION_CONTINUE_SEARCH;
}

static LONG CALLBACK AppendTwo(EXCEPTION_POINTERS* pointers) {
    (void)pointers;
    order = order << 4 | 2;
    return EXCEPTION_CONTINUE_SEARCH;
}

// Takes 0xE0000041, and an access violation, resuming past the write at vectoredResume.
static LONG CALLBACK TakeFour(EXCEPTION_POINTERS* pointers) {
    order = order << 4 | 4;
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code == 0xE0000041) return EXCEPTION_CONTINUE_EXECUTION;
    if (code != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    pointers->ContextRecord->Rip = (DWORD64)(ULONG_PTR)vectoredResume;
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The frame handler of RaiseUnderFrameHandler: appends 3 and resumes the raise.
EXCEPTION_DISPOSITION AppendThree(EXCEPTION_RECORD* record, void* frame, CONTEXT* context, void* dispatcher) {
    (void)record;
    (void)frame;
    (void)context;
    (void)dispatcher;
    order = order << 4 | 3;
    return ExceptionContinueExecution;
}

// Raises the exception code in ECX under the frame handler AppendThree; WriteNowhere writes to
// address 0x20, with no unwind information and no handler of its own.
__asm__(
    ".text\n"
    ".globl RaiseUnderFrameHandler\n"
    ".def RaiseUnderFrameHandler; .scl 2; .type 32; .endef\n"
    ".seh_proc RaiseUnderFrameHandler\n"
    "RaiseUnderFrameHandler:\n"
    "    subq $40, %rsp\n"
    "    .seh_stackalloc 40\n"
    "    .seh_endprologue\n"
    "    .seh_handler AppendThree, @except\n"
    "    xorl %edx, %edx\n"
    "    xorl %r8d, %r8d\n"
    "    xorl %r9d, %r9d\n"
    "    call *__imp_RaiseException(%rip)\n"
    "    nop\n"
    "    addq $40, %rsp\n"
    "    ret\n"
    "    .seh_endproc\n"
    ".globl WriteNowhere\n"
    "WriteNowhere:\n"
    "    movl $0x20, %eax\n"
    "    movl $1, (%rax)\n"
    ".globl vectoredResume\n"
    "vectoredResume:\n"
    "    ret\n");
void RaiseUnderFrameHandler(DWORD code);
void WriteNowhere(void);

// The handlers' digits: a raise passes AppendOne (registered first in the list, though second), then
// AppendTwo, then the frame's AppendThree (123); one that TakeFour continues never reaches the frame
// (124); TakeFour alone takes a fault (4). E_FAIL when a removal did not answer as it should.
__declspec(dllexport) HRESULT VectoredBeforeFrames(void) {
    order = 0;
    void* two = AddVectoredExceptionHandler(0, AppendTwo);
    void* one = AddVectoredExceptionHandler(1, AppendOne);
    RaiseUnderFrameHandler(0xE0000040);
    void* four = AddVectoredExceptionHandler(0, TakeFour);
    RaiseUnderFrameHandler(0xE0000041);
    const ULONG removed = RemoveVectoredExceptionHandler(one) + RemoveVectoredExceptionHandler(two);
    WriteNowhere();
    const ULONG last = RemoveVectoredExceptionHandler(four);
    if (removed != 2 || last != 1 || RemoveVectoredExceptionHandler(four) != 0) return E_FAIL;
    return (HRESULT)order;
}

// Leaves a vectored handler registered, for the unload to take away.
__declspec(dllexport) HRESULT LeaveAVectoredHandler(void) {
    return AddVectoredExceptionHandler(1, TakeFour) != NULL ? S_OK : E_FAIL;
}
