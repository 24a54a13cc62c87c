// Hardware faults of image code, and of our functions on its pointers, raised as Windows' exceptions.
#include <dlfcn.h>
#include <signal.h>
#include <ucontext.h>
#include <unwind.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "image_loader/adapter_gate.h"
#include "image_loader/exception_dispatch.h"
#include "image_loader/signal_handling.h"
#include "image_loader/thread_environment.h"
#include "platform/host/error_line.h"

namespace image_loader::detail {
namespace {

using namespace platform;

constexpr std::uint64_t kExecute = 8;

// The words a message names an exception code by, or "exception" for one the table does not hold.
const char* FaultNameOf(DWORD code) {
    const NamedCode* named = FindCode(kExceptionCodeNames, code);
    return named != nullptr ? named->words : "exception";
}

// A context of zero registers whose flags say it holds the control, integer and floating-point parts.
void ClearContext(Context& context) {
    std::memset(context.bytes, 0, sizeof context.bytes);
    const std::uint32_t contextFlags = 0x10000B;
    std::memcpy(context.bytes + 0x30, &contextFlags, sizeof contextFlags);
}

// The registers of `machine` in CONTEXT form.
void FromMachine(const mcontext_t& machine, Context& context) {
    static constexpr int kOrder[16] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};
    ClearContext(context);
    for (unsigned i = 0; i < 16; ++i) context.Reg(i) = static_cast<std::uint64_t>(machine.gregs[kOrder[i]]);
    context.Rip() = static_cast<std::uint64_t>(machine.gregs[REG_RIP]);
    const auto flags = static_cast<std::uint32_t>(machine.gregs[REG_EFL]);
    std::memcpy(context.bytes + 0x44, &flags, sizeof flags);
    if (machine.fpregs != nullptr) {
        std::memcpy(context.bytes + 0x34, &machine.fpregs->mxcsr, 4);
        for (unsigned i = 0; i < 16; ++i) std::memcpy(context.Xmm(i), &machine.fpregs->_xmm[i], 16);
    }
}

// The exception a fault is on Windows, its address and information.
void Classify(int signal, const siginfo_t& info, const mcontext_t& machine, ExceptionRecord& record,
              Context& context) {
    const auto address = reinterpret_cast<std::uint64_t>(info.si_addr);
    record.flags = 0;
    record.address = reinterpret_cast<void*>(context.Rip());
    switch (signal) {
        case SIGSEGV: {
            const auto error = static_cast<std::uint64_t>(machine.gregs[REG_ERR]);
            const ThreadBlock& block = CurrentThreadBlock();
            // Inside the guard below the stack, or the stack's last pages: the stack is used up.
            if (address < block.StackLow() + 0x4000 && address + 0x100000 >= block.StackLow()) {
                record.code = STATUS_STACK_OVERFLOW;
                record.count = 2;
                record.information[0] = (error & 2) != 0 ? 1 : 0;
                record.information[1] = address;
                break;
            }
            record.code = STATUS_ACCESS_VIOLATION;
            record.count = 2;
            record.information[0] = (error & 0x10) != 0 ? kExecute : (error & 2) != 0 ? 1 : 0;
            // A protection fault of the processor (a non-canonical address) names no address.
            record.information[1] = info.si_code == SI_KERNEL ? ~std::uint64_t{0} : address;
            break;
        }
        case SIGBUS:
            if (info.si_code == BUS_ADRALN) {
                record.code = STATUS_DATATYPE_MISALIGNMENT;
            } else {
                record.code = STATUS_IN_PAGE_ERROR;
                record.count = 3;
                record.information[1] = address;
                record.information[2] = STATUS_DEVICE_DATA_ERROR;  // what the page could not be read with
            }
            break;
        case SIGILL: record.code = info.si_code == ILL_PRVOPC ? STATUS_PRIVILEGED_INSTRUCTION : STATUS_ILLEGAL_INSTRUCTION; break;
        case SIGFPE:
            switch (info.si_code) {
                case FPE_INTDIV: record.code = STATUS_INTEGER_DIVIDE_BY_ZERO; break;
                case FPE_INTOVF: record.code = STATUS_INTEGER_OVERFLOW; break;
                case FPE_FLTDIV: record.code = STATUS_FLOAT_DIVIDE_BY_ZERO; break;
                case FPE_FLTRES: record.code = STATUS_FLOAT_INEXACT_RESULT; break;
                case FPE_FLTOVF: record.code = STATUS_FLOAT_OVERFLOW; break;
                case FPE_FLTUND: record.code = STATUS_FLOAT_UNDERFLOW; break;
                default: record.code = STATUS_FLOAT_INVALID_OPERATION; break;
            }
            break;
        default:  // SIGTRAP
            if (info.si_code == TRAP_TRACE) {
                record.code = STATUS_SINGLE_STEP;
            } else {
                // The processor reports an int3 past the instruction; Windows points at it.
                record.code = STATUS_BREAKPOINT;
                if (info.si_code == SI_KERNEL) context.Rip() -= 1;
                record.address = reinterpret_cast<void*>(context.Rip());
                record.count = 1;
            }
            break;
    }
}

// Reads the word at `address` of this thread's stack, where the sanitizer may mark the loader's own
// dead frames as out of scope.
__attribute__((no_sanitize("address"))) void CopyStackWord(std::uint64_t address, std::uint64_t& to) {
    const auto* from = reinterpret_cast<const volatile unsigned char*>(address);
    auto* into = reinterpret_cast<unsigned char*>(&to);
    for (std::size_t i = 0; i < sizeof to; ++i) into[i] = from[i];
}

constexpr int kMaxCallerFrames = 64;

// The innermost image frame above a fault in the loader's own code (an adapter the image called),
// found from the loader's unwind tables.
struct ImageCaller {
    ImageFrame image;
    Context* context;
    bool found = false;
    int frames = 0;
    std::uint64_t lastIp = 0;  // the last frame's return address the walk reached
    bool throughGate = false;  // the walk passed the gate the image enters served functions by
    // A walk from a fault knows every register of every frame; one from a served function's own call
    // knows only those the convention keeps (the others have no place to be read from).
    bool allRegisters = true;
};

// DWARF numbers RAX, RDX, RCX, RBX, RSI, RDI, RBP, RSP, R8-R15; the XMM registers stay as they were at
// the fault.
constexpr unsigned kContextIndex[16] = {0, 2, 1, 3, 6, 7, 5, 4, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr int kDwarfRbp = 6;
constexpr int kDwarfRsp = 7;

// RBX, RSI, RDI, RBP, R12-R15: kept by the Windows convention, so known above every served function.
bool Kept(int dwarf) { return dwarf == 3 || dwarf == 4 || dwarf == 5 || dwarf == 6 || dwarf >= 12; }

// The registers of the frame `unwind` stands at into the caller's context, but RSP and `skipped`.
void TakeRegisters(_Unwind_Context* unwind, ImageCaller& caller, int skipped) {
    for (int n = 0; n < 16; ++n) {
        if (n == kDwarfRsp || n == skipped || (!caller.allRegisters && !Kept(n))) continue;
        caller.context->Reg(kContextIndex[n]) = static_cast<std::uint64_t>(_Unwind_GetGR(unwind, n));
    }
}

// A frame of the gate the image enters served functions by: the frame above it is the image's that
// called the function, read from the gate's own frame (its RBP: the caller's RBP, then the return
// address), without unwinding on into what a damaged stack holds there. The gate changes no other
// register the convention keeps.
_Unwind_Reason_Code TakeGateCaller(_Unwind_Context* unwind, ImageCaller& caller) {
    caller.throughGate = true;
    const auto gateFrame = static_cast<std::uint64_t>(_Unwind_GetGR(unwind, kDwarfRbp));
    const StackRange stack = StackAt(gateFrame);
    if (gateFrame < stack.low || gateFrame + 16 > stack.high) return _URC_END_OF_STACK;
    std::uint64_t callerRbp = 0;
    CopyStackWord(gateFrame, callerRbp);
    CopyStackWord(gateFrame + 8, caller.lastIp);
    if (!ImageOf(caller.lastIp, caller.image)) return _URC_END_OF_STACK;
    TakeRegisters(unwind, caller, kDwarfRbp);
    caller.context->Reg(kContextIndex[kDwarfRbp]) = callerRbp;
    caller.context->Rsp() = gateFrame + 16;
    caller.context->Rip() = caller.lastIp;
    caller.found = true;
    return _URC_END_OF_STACK;
}

_Unwind_Reason_Code FindImageCaller(_Unwind_Context* unwind, void* argument) {
    auto& caller = *static_cast<ImageCaller*>(argument);
    if (++caller.frames > kMaxCallerFrames) return _URC_END_OF_STACK;
    const auto ip = static_cast<std::uint64_t>(_Unwind_GetIP(unwind));
    caller.lastIp = ip;
    if (InsideGate(ip)) return TakeGateCaller(unwind, caller);
    if (ip == 0 || !ImageOf(ip, caller.image)) return _URC_NO_REASON;
    TakeRegisters(unwind, caller, kDwarfRsp);
    caller.context->Rsp() = static_cast<std::uint64_t>(_Unwind_GetCFA(unwind));
    caller.context->Rip() = ip;
    caller.found = true;
    return _URC_END_OF_STACK;
}

// The exception whose image frame a walk up this thread's stack is looking for, while it looks: the
// system unwinder follows whatever the stack holds, and a fault of its own then ends the call.
thread_local const ExceptionRecord* searchedFor = nullptr;

enum class CallerSearch {
    kFound,  // the frame is in the ImageCaller, its registers in the context
    kNone,   // the walk reached the thread's first frame, or its bound, without an image frame
    kLost,   // the walk ended at a return address where no code is: a stack the image damaged
    kEnteredFromNowhere,  // a served function the image entered with a return address outside every image
};

// The innermost image frame above the function that calls this, found from the loader's unwind
// tables, for the exception `record`.
CallerSearch SearchImageCaller(const ExceptionRecord& record, ImageCaller& caller) {
    searchedFor = &record;
    _Unwind_Backtrace(FindImageCaller, &caller);
    searchedFor = nullptr;
    if (caller.found) return CallerSearch::kFound;
    if (caller.throughGate) return CallerSearch::kEnteredFromNowhere;
    // A walk that reached the thread's first frame ends with a return address of zero.
    Dl_info object{};
    const bool nowhere = caller.lastIp != 0 && dladdr(reinterpret_cast<void*>(caller.lastIp), &object) == 0;
    return caller.frames <= kMaxCallerFrames && nowhere ? CallerSearch::kLost : CallerSearch::kNone;
}

thread_local char faultReason[256];

// ", reading address 0x…" for an access violation, else nothing.
void AppendAccess(const ExceptionRecord& record, char* text, std::size_t size) {
    if (record.code != STATUS_ACCESS_VIOLATION) return;
    const std::size_t used = std::strlen(text);
    const std::uint64_t kind = record.information[0];
    host::LineInto({text + used, size - used}, ", %s address 0x%llX",
                   kind == kExecute ? "executing" : kind == 1 ? "writing" : "reading",
                   static_cast<unsigned long long>(record.information[1]));
}

// Ends the call for an exception raised in a function of ours above which no image frame was found:
// `before` and `after` word why, around the address that shows it.
[[noreturn]] void EndWithoutImageFrame(const ExceptionRecord& record, const char* before, std::uint64_t address,
                                       const char* after) {
    host::LineInto(faultReason, "the image raised %s (0x%08X) %s0x%llX%s", FaultNameOf(record.code), record.code,
                   before, static_cast<unsigned long long>(address), after);
    AppendAccess(record, faultReason, sizeof faultReason);
    End("%s", faultReason);
}

// The stack above the function leads to `leadsTo`, where no code is.
[[noreturn]] void EndLostAbove(const ExceptionRecord& record, std::uint64_t leadsTo) {
    EndWithoutImageFrame(record,
                         "in a function called from no frame of the image that could be found (the stack above "
                         "it leads to ",
                         leadsTo, ", where no code is)");
}

// A served function the image entered by a jump, or with a stack it damaged: the return address the
// function was left lies in no image.
[[noreturn]] void EndEnteredFromNowhere(const ExceptionRecord& record, std::uint64_t returnAddress) {
    EndWithoutImageFrame(record, "in a served function entered from no frame of the image (its return address ",
                         returnAddress, " lies in no image)");
}

// A fault of the walk up the stack itself, which followed a stack the image damaged.
[[noreturn]] void EndFaultedSearch(const siginfo_t& info) {
    const ExceptionRecord& record = *searchedFor;
    searchedFor = nullptr;
    End("the image raised %s (0x%08X) in a function called from a frame that could not be found: walking the "
        "stack above it faulted at address 0x%llX",
        FaultNameOf(record.code), record.code,
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(info.si_addr)));
}


// A handler of the image that faults while it handles a fault is dispatched on the signal stack
// again, each time deeper: past half of that stack the call ends, before the stack is used up.
void EndWhenNoStackLeft(const ExceptionRecord& record, Context& context) {
    std::uintptr_t signalLow = 0;
    std::uintptr_t signalHigh = 0;
    SignalStack(signalLow, signalHigh);
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (here >= signalLow && here < signalHigh && here - signalLow < (signalHigh - signalLow) / 2) {
        End("the image raised %s (0x%08X) at 0x%llX inside its handlers, %d calls deep: no stack is left "
            "for another dispatch",
            FaultNameOf(record.code), record.code, static_cast<unsigned long long>(context.Rip()),
            HandlerCallDepth());
    }
}

// The image frame a fault is raised on, and how it stands to the faulting instruction.
struct FaultingFrame {
    ImageFrame image;
    const char* where = "at";
    std::uint64_t leadsTo = 0;  // kLostAbove: where the walk up the stack ended
};

enum class FrameSearch {
    kFound,     // the frame is in `FaultingFrame`, its registers in the context
    kLoaders,   // the fault is the loader's own, outside every image frame
    kLost,      // a jump to where no code is, from no image frame that could be found
    kLostAbove, // a fault in a function of ours whose stack above leads where no code is
    kEnteredFromNowhere,  // a fault in a served function whose return address lies in no image
};

// The word at the stack pointer of `context` (a call's return address, after a jump), when the
// stack holds it.
bool ReturnAddress(Context& context, std::uint64_t& returnAddress) {
    const StackRange stack = StackAt(context.Rsp());
    if (context.Rsp() < stack.low || context.Rsp() + 8 > stack.high) return false;
    CopyStackWord(context.Rsp(), returnAddress);
    return true;
}

// A function of ours that the image called jumped where no code is: the image frame is the first
// above it, found by unwinding from the return address as if the call had returned.
bool ImageCallerAboveReturn(ucontext_t& machine, std::uint64_t returnAddress, const ExceptionRecord& record,
                            Context& context, ImageFrame& image) {
    auto& registers = machine.uc_mcontext.gregs;
    const greg_t savedRip = registers[REG_RIP];
    const greg_t savedRsp = registers[REG_RSP];
    ImageCaller caller{{}, &context};
    // Only an address inside one of the process's own objects is unwound from: the unwinder reads
    // the code at an address it has no tables for.
    Dl_info object{};
    if (returnAddress != 0 && dladdr(reinterpret_cast<void*>(returnAddress), &object) != 0) {
        registers[REG_RIP] = static_cast<greg_t>(returnAddress);
        registers[REG_RSP] = static_cast<greg_t>(context.Rsp() + 8);
        static_cast<void>(SearchImageCaller(record, caller));
    }
    registers[REG_RIP] = savedRip;
    registers[REG_RSP] = savedRsp;
    image = caller.image;
    return caller.found;
}

// The instruction at the PC could not be fetched: a jump or call to where no code is, made by the
// image or by a function of ours that called a pointer the image gave it (a start-up routine, a
// callback). It is an access violation executing that address whatever the mapping there says,
// raised on behalf of the image frame that made the jump.
FrameSearch FindJumpingFrame(ucontext_t& machine, bool wildJump, ExceptionRecord& record, Context& context,
                             FaultingFrame& frame) {
    const std::uint64_t pc = context.Rip();
    if (wildJump) {
        record.code = STATUS_ACCESS_VIOLATION;
        record.count = 2;
        record.information[0] = kExecute;
        record.information[1] = pc;
    }
    // The frame above is the caller's, found by the return address a call left.
    std::uint64_t returnAddress = 0;
    const bool readable = ReturnAddress(context, returnAddress);
    if (readable && ImageOf(returnAddress, frame.image)) {
        context.Rip() = returnAddress;
        context.Rsp() += 8;
        frame.where = "jumped to from";
        return FrameSearch::kFound;
    }
    if (!wildJump) return FrameSearch::kLoaders;
    if (!readable || !ImageCallerAboveReturn(machine, returnAddress, record, context, frame.image)) {
        return FrameSearch::kLost;
    }
    frame.where = "jumping from a function called from";
    return FrameSearch::kFound;
}

// The image frame a fault belongs to: the faulting instruction's own, the frame that jumped where no
// code is, or the innermost image frame above a fault in a function of ours the image called.
FrameSearch FindFaultingFrame(int signal, const siginfo_t& info, ucontext_t& machine, ExceptionRecord& record,
                              Context& context, FaultingFrame& frame) {
    const std::uint64_t pc = context.Rip();
    if (ImageOf(pc, frame.image)) return FrameSearch::kFound;
    const bool wildJump = signal == SIGSEGV && reinterpret_cast<std::uint64_t>(info.si_addr) == pc;
    if (wildJump || (record.code == STATUS_ACCESS_VIOLATION && record.information[0] == kExecute)) {
        return FindJumpingFrame(machine, wildJump, record, context, frame);
    }
    ImageCaller caller{{}, &context};
    switch (SearchImageCaller(record, caller)) {
        case CallerSearch::kFound: break;
        case CallerSearch::kNone: return FrameSearch::kLoaders;
        case CallerSearch::kLost: frame.leadsTo = caller.lastIp; return FrameSearch::kLostAbove;
        case CallerSearch::kEnteredFromNowhere: frame.leadsTo = caller.lastIp; return FrameSearch::kEnteredFromNowhere;
    }
    frame.image = caller.image;
    frame.where = "in a function called from";
    return FrameSearch::kFound;
}

// The line the call ends with when none of the image's frames handles the fault: the exception, where
// it was raised and, for an access violation, the address.
const char* UnhandledReason(const ExceptionRecord& record, Context& context, const FaultingFrame& frame) {
    const auto offset = static_cast<unsigned long long>(context.Rip() - frame.image.image.base);
    host::LineInto(faultReason, "the image raised %s (0x%08X) %s offset 0x%llX of %s",
                   FaultNameOf(record.code), record.code, frame.where, offset, frame.image.file);
    AppendAccess(record, faultReason, sizeof faultReason);
    std::strncat(faultReason, ", which none of its frames handled", sizeof faultReason - std::strlen(faultReason) - 1);
    return faultReason;
}

}  // namespace

bool DispatchFault(int signal, siginfo_t* info, void* raw) {
    if (searchedFor != nullptr) EndFaultedSearch(*info);
    if (dispatcherWalking) return false;
    // From here on a fault is the loader's own: the dispatch sets this again as it walks.
    dispatcherWalking = true;
    auto& machine = *static_cast<ucontext_t*>(raw);
    Context context;
    FromMachine(machine.uc_mcontext, context);
    ExceptionRecord record{0, 0, nullptr, nullptr, 0, 0, {}};
    Classify(signal, *info, machine.uc_mcontext, record, context);
    EndWhenNoStackLeft(record, context);
    FaultingFrame frame;
    const std::uint64_t pc = context.Rip();
    switch (FindFaultingFrame(signal, *info, machine, record, context, frame)) {
        case FrameSearch::kFound: break;
        case FrameSearch::kLoaders: return dispatcherWalking = false;
        case FrameSearch::kLost:
            End("the image's code jumped to 0x%llX, where no code is (access violation executing address 0x%llX), "
                "from no frame of the image that could be found",
                static_cast<unsigned long long>(pc), static_cast<unsigned long long>(pc));
        case FrameSearch::kLostAbove: EndLostAbove(record, frame.leadsTo);
        case FrameSearch::kEnteredFromNowhere: EndEnteredFromNowhere(record, frame.leadsTo);
    }
    DispatchException(record, context, UnhandledReason(record, context, frame));
}

void RaiseAccessViolationOnCaller(std::uint64_t kind, std::uint64_t address) {
    ExceptionRecord record{STATUS_ACCESS_VIOLATION, 0, nullptr, nullptr, 2, 0, {kind, address}};
    Context context;
    ClearContext(context);
    ImageCaller caller{{}, &context};
    caller.allRegisters = false;
    switch (SearchImageCaller(record, caller)) {
        case CallerSearch::kFound: break;
        case CallerSearch::kNone:
            host::LineInto(faultReason,
                           "the image raised access violation (0xC0000005) in a served function called from no "
                           "frame of the image");
            AppendAccess(record, faultReason, sizeof faultReason);
            End("%s", faultReason);
        case CallerSearch::kLost: EndLostAbove(record, caller.lastIp);
        case CallerSearch::kEnteredFromNowhere: EndEnteredFromNowhere(record, caller.lastIp);
    }
    RaiseAccessViolation(context, kind, address);
}

void RaiseAccessViolation(const Context& caller, std::uint64_t kind, std::uint64_t address) {
    ExceptionRecord record{STATUS_ACCESS_VIOLATION, 0, nullptr, nullptr, 2, 0, {kind, address}};
    FaultingFrame frame;
    frame.where = "in a function called from";
    Context context = caller;
    if (!ImageOf(context.Rip(), frame.image)) EndLostAbove(record, context.Rip());
    record.address = reinterpret_cast<void*>(context.Rip());
    DispatchException(record, context, UnhandledReason(record, context, frame));
}

}  // namespace image_loader::detail
