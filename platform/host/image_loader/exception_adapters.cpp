// KERNEL32.dll: raising and unwinding, table-driven as on x64 Windows. A raise walks the image's frames
// from the raising one up, unwinding each from its own unwind information (.pdata, .xdata) and asking
// its language handler; a handler that takes the exception unwinds to its frame (RtlUnwindEx), and the
// context of that frame is installed. A walk that meets a frame outside any loaded image (the loader's
// own call site, an adapter) without a handler taking the exception, or unwind data it cannot read,
// ends the call into the image with the reason instead.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/host/image_loader/image_adapters.h"
#include "platform/host/image_loader/image_record.h"

// The context switches are written in assembly: capturing the caller's registers exactly, and
// installing a context (stack pointer, instruction pointer and all) cannot be done from C++.
extern "C" {
void IMAGE_API vorlen_capture_context(void* context);
void IMAGE_API vorlen_raise_exception(platform::DWORD code, platform::DWORD flags, platform::DWORD count,
                                      const std::uint64_t* arguments);
[[noreturn]] void IMAGE_API vorlen_install_context(const void* context);
__attribute__((visibility("hidden"))) void IMAGE_API vorlen_dispatch_exception(
    platform::DWORD code, platform::DWORD flags, platform::DWORD count, const std::uint64_t* arguments, void* raised);
// Present in sanitizer builds: unpoisons the stack frames a context switch leaves behind.
__attribute__((weak)) void __asan_handle_no_return();
}

// CONTEXT offsets: 0x30 flags, 0x34 MXCSR, 0x78 + 8n the sixteen integer registers in encoding order
// (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15), 0xF8 RIP, 0x1A0 + 16n XMM0-XMM15.
asm(R"(
    .text
    .globl vorlen_capture_context
    .hidden vorlen_capture_context
    .type vorlen_capture_context, @function
vorlen_capture_context:
    movq %rax, 0x78(%rcx)
    movq %rcx, 0x80(%rcx)
    movq %rdx, 0x88(%rcx)
    movq %rbx, 0x90(%rcx)
    leaq 8(%rsp), %rax
    movq %rax, 0x98(%rcx)
    movq %rbp, 0xA0(%rcx)
    movq %rsi, 0xA8(%rcx)
    movq %rdi, 0xB0(%rcx)
    movq %r8, 0xB8(%rcx)
    movq %r9, 0xC0(%rcx)
    movq %r10, 0xC8(%rcx)
    movq %r11, 0xD0(%rcx)
    movq %r12, 0xD8(%rcx)
    movq %r13, 0xE0(%rcx)
    movq %r14, 0xE8(%rcx)
    movq %r15, 0xF0(%rcx)
    movq (%rsp), %rax
    movq %rax, 0xF8(%rcx)
    movdqu %xmm0, 0x1A0(%rcx)
    movdqu %xmm1, 0x1B0(%rcx)
    movdqu %xmm2, 0x1C0(%rcx)
    movdqu %xmm3, 0x1D0(%rcx)
    movdqu %xmm4, 0x1E0(%rcx)
    movdqu %xmm5, 0x1F0(%rcx)
    movdqu %xmm6, 0x200(%rcx)
    movdqu %xmm7, 0x210(%rcx)
    movdqu %xmm8, 0x220(%rcx)
    movdqu %xmm9, 0x230(%rcx)
    movdqu %xmm10, 0x240(%rcx)
    movdqu %xmm11, 0x250(%rcx)
    movdqu %xmm12, 0x260(%rcx)
    movdqu %xmm13, 0x270(%rcx)
    movdqu %xmm14, 0x280(%rcx)
    movdqu %xmm15, 0x290(%rcx)
    stmxcsr 0x34(%rcx)
    movl $0x10000B, 0x30(%rcx)
    movq 0x78(%rcx), %rax
    ret
    .size vorlen_capture_context, .-vorlen_capture_context

    .globl vorlen_raise_exception
    .hidden vorlen_raise_exception
    .type vorlen_raise_exception, @function
vorlen_raise_exception:
    subq $0x508, %rsp
    movq %rcx, 0x20(%rsp)
    leaq 0x30(%rsp), %rcx
    call vorlen_capture_context
    movq 0x20(%rsp), %rax
    movq %rax, 0x80(%rcx)
    leaq 0x510(%rsp), %rax
    movq %rax, 0x98(%rcx)
    movq 0x508(%rsp), %rax
    movq %rax, 0xF8(%rcx)
    movq %rcx, 0x20(%rsp)
    movq 0x80(%rcx), %rcx
    call vorlen_dispatch_exception
    ud2
    .size vorlen_raise_exception, .-vorlen_raise_exception

    .globl vorlen_install_context
    .hidden vorlen_install_context
    .type vorlen_install_context, @function
vorlen_install_context:
    movq %rcx, %rax
    movdqu 0x1A0(%rax), %xmm0
    movdqu 0x1B0(%rax), %xmm1
    movdqu 0x1C0(%rax), %xmm2
    movdqu 0x1D0(%rax), %xmm3
    movdqu 0x1E0(%rax), %xmm4
    movdqu 0x1F0(%rax), %xmm5
    movdqu 0x200(%rax), %xmm6
    movdqu 0x210(%rax), %xmm7
    movdqu 0x220(%rax), %xmm8
    movdqu 0x230(%rax), %xmm9
    movdqu 0x240(%rax), %xmm10
    movdqu 0x250(%rax), %xmm11
    movdqu 0x260(%rax), %xmm12
    movdqu 0x270(%rax), %xmm13
    movdqu 0x280(%rax), %xmm14
    movdqu 0x290(%rax), %xmm15
    ldmxcsr 0x34(%rax)
    movq 0x98(%rax), %r11
    subq $8, %r11
    movq 0xF8(%rax), %r10
    movq %r10, (%r11)
    movq 0x80(%rax), %rcx
    movq 0x88(%rax), %rdx
    movq 0x90(%rax), %rbx
    movq 0xA0(%rax), %rbp
    movq 0xA8(%rax), %rsi
    movq 0xB0(%rax), %rdi
    movq 0xB8(%rax), %r8
    movq 0xC0(%rax), %r9
    movq 0xC8(%rax), %r10
    movq 0xD8(%rax), %r12
    movq 0xE0(%rax), %r13
    movq 0xE8(%rax), %r14
    movq 0xF0(%rax), %r15
    movq %r11, %rsp
    movq 0x78(%rax), %rax
    ret
    .size vorlen_install_context, .-vorlen_install_context
)");

namespace image_loader::detail {
namespace {

using namespace platform;

constexpr DWORD kGccCppException = 0x20474343;  // "GCC": a C++ throw of GCC-built code
constexpr DWORD kStatusUnwind = 0xC0000027;
constexpr DWORD kNonContinuable = 0x01;
constexpr DWORD kUnwinding = 0x02;
constexpr DWORD kTargetUnwind = 0x20;
constexpr int kContinueSearch = 1;
constexpr DWORD kExceptionHandler = 1;
constexpr DWORD kUnwindHandler = 2;
constexpr DWORD kChainInfo = 4;
constexpr int kMaxFrames = 1024;

struct alignas(16) Context {
    unsigned char bytes[0x4D0];
    std::uint64_t& Reg(unsigned n) { return *reinterpret_cast<std::uint64_t*>(bytes + 0x78 + 8 * n); }
    std::uint64_t& Rsp() { return Reg(4); }
    std::uint64_t& Rip() { return *reinterpret_cast<std::uint64_t*>(bytes + 0xF8); }
    unsigned char* Xmm(unsigned n) { return bytes + 0x1A0 + 16 * n; }
};

struct ExceptionRecord {
    DWORD code;
    DWORD flags;
    ExceptionRecord* chained;
    void* address;
    DWORD count;
    DWORD padding;
    std::uint64_t information[15];
};

struct DispatcherContext {
    std::uint64_t controlPc;
    std::uint64_t imageBase;
    const void* functionEntry;
    std::uint64_t establisherFrame;
    std::uint64_t targetIp;
    Context* context;
    const void* languageHandler;
    const void* handlerData;
    void* historyTable;
    DWORD scopeIndex;
    DWORD fill;
};
static_assert(sizeof(DispatcherContext) == 80);

using LanguageHandler = int(IMAGE_API*)(ExceptionRecord* record, std::uint64_t frame, Context* context,
                                        DispatcherContext* dispatcher);

// The walk in progress on this thread: handlers it calls may start an unwind, which then begins where
// the walk began (the frames between are the walk's own, outside the image).
struct Walk {
    bool active = false;
    Context start;
};
thread_local Walk walk;
thread_local Context installed;
thread_local char endReason[160];

[[noreturn]] void End(const char* format, unsigned value) {
    walk.active = false;
    std::snprintf(endReason, sizeof endReason, format, value);
    EndImageCall(endReason);
}

struct Frame {
    std::uint64_t imageBase = 0;
    std::uint64_t imageSize = 0;
    const std::uint32_t* entry = nullptr;  // RUNTIME_FUNCTION: begin, end, unwind information (RVAs)
};

// The image and function table entry of `pc`; false when `pc` lies in no loaded image.
bool FrameOf(std::uint64_t pc, Frame& frame) {
    const std::lock_guard lock(LoaderLock());
    const ImageRecord* image = ImageContaining(reinterpret_cast<const void*>(pc));
    if (image == nullptr) return false;
    frame.imageBase = reinterpret_cast<std::uintptr_t>(image->base);
    frame.imageSize = image->layout.sizeOfImage;
    const auto directory = image->layout.directories[kExceptionDirectory];
    const auto rva = static_cast<std::uint32_t>(pc - frame.imageBase);
    const auto* table = reinterpret_cast<const std::uint32_t*>(image->base + directory.rva);
    std::size_t low = 0;
    std::size_t high = directory.size / 12;
    frame.entry = nullptr;
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (rva < table[middle * 3]) {
            high = middle;
        } else if (rva >= table[middle * 3 + 1]) {
            low = middle + 1;
        } else {
            frame.entry = table + middle * 3;
            break;
        }
    }
    return true;
}

std::uint64_t Load64(std::uint64_t address) {
    std::uint64_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Unwinds `context` from the frame of `pc` to its caller's, applying the function's unwind codes;
// gives the frame's establisher frame and, when it has one of `handlerType`, its handler and data.
bool VirtualUnwind(DWORD handlerType, const Frame& frame, std::uint64_t pc, Context& context, const void*& handler,
                   const void*& handlerData, std::uint64_t& establisher) {
    handler = nullptr;
    handlerData = nullptr;
    const std::uint64_t pcOffset = pc - frame.imageBase - frame.entry[0];
    std::uint32_t infoRva = frame.entry[2];
    bool primary = true;
    bool machineFrame = false;
    for (int level = 0; level < 32; ++level) {
        if (infoRva + 4u > frame.imageSize) return false;
        const auto* info = reinterpret_cast<const unsigned char*>(frame.imageBase + infoRva);
        const unsigned flags = info[0] >> 3;
        const unsigned prologSize = info[1];
        const unsigned count = info[2];
        const unsigned frameRegister = info[3] & 0x0F;
        const unsigned frameOffset = info[3] >> 4;
        if ((info[0] & 7) == 0 || infoRva + 4u + 2u * (count + 2) + 12u > frame.imageSize) return false;
        const auto* codes = reinterpret_cast<const std::uint16_t*>(info + 4);
        const std::uint64_t base = frameRegister != 0 ? context.Reg(frameRegister) - 16 * frameOffset : context.Rsp();
        if (primary) establisher = base;
        // A code applies once the prologue has executed past its instruction; chained codes always do.
        const bool all = !primary || pcOffset >= prologSize;
        for (unsigned i = 0; i < count;) {
            const unsigned offset = codes[i] & 0xFF;
            const unsigned operation = (codes[i] >> 8) & 0x0F;
            const unsigned operand = codes[i] >> 12;
            const bool apply = all || offset <= pcOffset;
            unsigned slots = 1;
            switch (operation) {
                case 0:  // push of a nonvolatile register
                    if (apply) {
                        context.Reg(operand) = Load64(context.Rsp());
                        context.Rsp() += 8;
                    }
                    break;
                case 1:  // large allocation
                    slots = operand == 0 ? 2 : 3;
                    if (apply) {
                        context.Rsp() += operand == 0 ? 8u * codes[i + 1]
                                                      : codes[i + 1] | std::uint64_t{codes[i + 2]} << 16;
                    }
                    break;
                case 2:  // small allocation
                    if (apply) context.Rsp() += 8u * operand + 8;
                    break;
                case 3:  // frame pointer set
                    if (apply) context.Rsp() = context.Reg(frameRegister) - 16 * frameOffset;
                    break;
                case 4:  // nonvolatile register saved with a move
                case 5:
                    slots = operation == 4 ? 2 : 3;
                    if (apply) {
                        const std::uint64_t at = operation == 4 ? 8u * codes[i + 1]
                                                                : codes[i + 1] | std::uint64_t{codes[i + 2]} << 16;
                        context.Reg(operand) = Load64(base + at);
                    }
                    break;
                case 6:  // epilogue description (version 2): nothing to undo
                    slots = 2;
                    break;
                case 8:  // XMM register saved
                case 9:
                    slots = operation == 8 ? 2 : 3;
                    if (apply) {
                        const std::uint64_t at = operation == 8 ? 16u * codes[i + 1]
                                                                : codes[i + 1] | std::uint64_t{codes[i + 2]} << 16;
                        std::memcpy(context.Xmm(operand), reinterpret_cast<const void*>(base + at), 16);
                    }
                    break;
                case 10:  // machine frame
                    if (apply) {
                        const std::uint64_t top = context.Rsp() + (operand != 0 ? 8 : 0);
                        context.Rip() = Load64(top);
                        context.Rsp() = Load64(top + 24);
                        machineFrame = true;
                    }
                    break;
                default: return false;
            }
            i += slots;
        }
        const auto* after = codes + ((count + 1) & ~1u);
        if ((flags & kChainInfo) != 0) {
            std::uint32_t chained[3];
            std::memcpy(chained, after, sizeof chained);
            infoRva = chained[2];
            primary = false;
            continue;
        }
        if ((flags & handlerType) != 0) {
            std::uint32_t handlerRva;
            std::memcpy(&handlerRva, after, sizeof handlerRva);
            handler = reinterpret_cast<const void*>(frame.imageBase + handlerRva);
            handlerData = after + 2;
        }
        if (!machineFrame) {
            context.Rip() = Load64(context.Rsp());
            context.Rsp() += 8;
        }
        return true;
    }
    return false;
}

void UnwindLeaf(Context& context) {
    context.Rip() = Load64(context.Rsp());
    context.Rsp() += 8;
}

[[noreturn]] void Install(const Context& context) {
    walk.active = false;
    installed = context;
    if (__asan_handle_no_return != nullptr) __asan_handle_no_return();
    vorlen_install_context(&installed);
}

// Unwinds from `start` to the frame `target`, calling each frame's unwind handler, and installs the
// target frame's context with its instruction pointer at `targetIp` and `result` in RAX.
[[noreturn]] void UnwindTo(const Context& start, std::uint64_t target, std::uint64_t targetIp,
                           ExceptionRecord& record, std::uint64_t result) {
    walk.active = true;
    walk.start = start;
    Context context = start;
    record.flags |= kUnwinding;
    for (int depth = 0; depth < kMaxFrames; ++depth) {
        const std::uint64_t pc = context.Rip();
        Frame frame;
        if (!FrameOf(pc, frame)) {
            End("the image's unwind (code 0x%08X) left the image before its target frame", record.code);
        }
        if (frame.entry == nullptr) {
            UnwindLeaf(context);
            continue;
        }
        Context own = context;
        const void* handler = nullptr;
        const void* data = nullptr;
        std::uint64_t establisher = 0;
        if (!VirtualUnwind(kUnwindHandler, frame, pc, context, handler, data, establisher)) {
            End("the image's unwind information cannot be read (exception 0x%08X)", record.code);
        }
        const bool isTarget = establisher == target;
        if (isTarget) {
            own.Rip() = targetIp;
            own.Reg(0) = result;
        }
        if (handler != nullptr) {
            if (isTarget) record.flags |= kTargetUnwind;
            DispatcherContext dispatcher{pc, frame.imageBase, frame.entry, establisher, targetIp, &own, handler, data,
                                         nullptr, 0, 0};
            const int disposition = reinterpret_cast<LanguageHandler>(const_cast<void*>(handler))(
                &record, establisher, &own, &dispatcher);
            if (disposition != kContinueSearch) End("a collided unwind of exception 0x%08X is not served", record.code);
        }
        if (isTarget) Install(own);
        if (establisher > target) End("the image's unwind (code 0x%08X) passed its target frame", record.code);
    }
    End("the image's unwind (code 0x%08X) found no target frame", record.code);
}

// ---- Adapters ------------------------------------------------------------------------------------------

IMAGE_API void UnwindEx(std::uint64_t targetFrame, std::uint64_t targetIp, ExceptionRecord* record,
                        std::uint64_t result, Context* context, void* /*history*/) {
    // Begun by a handler of the walk in progress, the unwind starts where the walk did: the frames in
    // between are the dispatcher's own. Begun by the image otherwise, it starts at its captured context.
    Context start;
    if (walk.active) {
        start = walk.start;
    } else if (context != nullptr) {
        start = *context;
    } else {
        vorlen_capture_context(&start);
    }
    ExceptionRecord unwind{kStatusUnwind, 0, nullptr, nullptr, 0, 0, {}};
    UnwindTo(start, targetFrame, targetIp, record != nullptr ? *record : unwind, result);
}

IMAGE_API const void* VirtualUnwindAdapter(DWORD handlerType, std::uint64_t /*imageBase*/, std::uint64_t pc,
                                           const void* /*entry*/, Context* context, const void** handlerData,
                                           std::uint64_t* establisher, void* /*pointers*/) {
    Frame frame;
    const void* handler = nullptr;
    const void* data = nullptr;
    std::uint64_t frameAddress = 0;
    if (context == nullptr || !FrameOf(pc, frame)) return nullptr;
    if (frame.entry == nullptr) {
        UnwindLeaf(*context);
        if (establisher != nullptr) *establisher = context->Rsp();
        return nullptr;
    }
    if (!VirtualUnwind(handlerType, frame, pc, *context, handler, data, frameAddress)) return nullptr;
    if (handlerData != nullptr) *handlerData = data;
    if (establisher != nullptr) *establisher = frameAddress;
    return handler;
}

// The .pdata entry (BeginAddress, EndAddress, UnwindInfo) covering `pc`, and the image's base.
IMAGE_API const void* LookupFunctionEntry(std::uint64_t pc, std::uint64_t* imageBase, void* /*history*/) {
    Frame frame;
    if (!FrameOf(pc, frame)) return nullptr;
    if (imageBase != nullptr) *imageBase = frame.imageBase;
    return frame.entry;
}

// Language handler of the image's own SEH scopes (none in this image's code): it takes nothing.
IMAGE_API int SpecificHandler(void*, void*, void*, void*) { return kContinueSearch; }

IMAGE_API void* AddVectoredHandler(DWORD /*first*/, void* handler) { return handler; }
IMAGE_API DWORD RemoveVectoredHandler(void* handler) { return handler != nullptr ? 1 : 0; }

}  // namespace

// Reached from vorlen_raise_exception with the raising frame's context: asks each frame's exception
// handler in turn; one that takes the exception unwinds (UnwindEx) and never returns here.
extern "C" void IMAGE_API vorlen_dispatch_exception(DWORD code, DWORD flags, DWORD count,
                                                    const std::uint64_t* arguments, void* raised) {
    ExceptionRecord record{code, flags & kNonContinuable, nullptr, nullptr, count > 15 ? 15u : count, 0, {}};
    Context& start = *static_cast<Context*>(raised);
    record.address = reinterpret_cast<void*>(start.Rip());
    for (DWORD i = 0; i < record.count && arguments != nullptr; ++i) record.information[i] = arguments[i];
    walk.active = true;
    walk.start = start;
    Context context = start;
    for (int depth = 0; depth < kMaxFrames; ++depth) {
        const std::uint64_t pc = context.Rip();
        Frame frame;
        if (!FrameOf(pc, frame)) break;
        if (frame.entry == nullptr) {
            UnwindLeaf(context);
            continue;
        }
        const void* handler = nullptr;
        const void* data = nullptr;
        std::uint64_t establisher = 0;
        if (!VirtualUnwind(kExceptionHandler, frame, pc, context, handler, data, establisher)) {
            End("the image's unwind information cannot be read (exception 0x%08X)", code);
        }
        if (handler == nullptr) continue;
        DispatcherContext dispatcher{pc, frame.imageBase, frame.entry, establisher, 0, &context, handler, data,
                                     nullptr, 0, 0};
        Context original = start;
        const int disposition = reinterpret_cast<LanguageHandler>(const_cast<void*>(handler))(
            &record, establisher, &original, &dispatcher);
        if (disposition != kContinueSearch) End("exception 0x%08X: a handler's answer is not served", code);
    }
    if (code == kGccCppException) {
        End("the image threw a C++ exception (code 0x%08X) that none of its frames caught", code);
    }
    End("the image raised exception 0x%08X, which none of its frames handled", code);
}

std::span<const Adapter> ExceptionAdapters() {
    static const std::array kAdapters{
        Own("RaiseException", &vorlen_raise_exception),
        Own("RtlUnwindEx", &UnwindEx),
        Own("RtlVirtualUnwind", &VirtualUnwindAdapter),
        Own("RtlCaptureContext", &vorlen_capture_context),
        Own("RtlLookupFunctionEntry", &LookupFunctionEntry),
        Own("__C_specific_handler", &SpecificHandler),
        Own("AddVectoredExceptionHandler", &AddVectoredHandler),
        Own("RemoveVectoredExceptionHandler", &RemoveVectoredHandler),
    };
    return kAdapters;
}

}  // namespace image_loader::detail
