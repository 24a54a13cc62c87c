// A bounded x64 virtual unwind: every read is checked against the image's readable bytes or the
// thread's stack before it is made, and every walk (codes, chains, frames) has a bound.
#include "image_loader/virtual_unwind.h"

#include <cstdarg>
#include <cstdio>

#include "image_loader/unwind_info.h"
#include "platform/host/error_line.h"

namespace image_loader {
namespace {

// Copies bytes of the thread's stack. The image's frames lie on the host thread's stack, among the
// loader's own dead frames, which the address sanitizer marks as out of scope: the copy is out of
// its sight, byte by byte, so that no instrumented (or intercepted) copy checks it.
__attribute__((no_sanitize("address"))) void CopyStackBytes(void* to, std::uint64_t address, std::size_t size) {
    const auto* from = reinterpret_cast<const volatile unsigned char*>(address);
    auto* into = static_cast<unsigned char*>(to);
    for (std::size_t i = 0; i < size; ++i) into[i] = from[i];
}

using namespace detail;

class Reader {
public:
    Reader(const UnwindImage& image, const StackRange& stack, UnwoundFrame& frame)
        : image(image), stack(stack), frame(frame) {}

    // False with a reason when [rva, rva + size) is not all readable bytes of the image.
    bool ImageBytes(std::uint64_t rva, std::uint64_t size, const char* what) {
        if (rva <= image.size && size <= image.size - rva && Readable(rva, size)) return true;
        return Fail("%s at RVA 0x%llX lies outside the image's readable bytes", what,
                    static_cast<unsigned long long>(rva));
    }

    [[nodiscard]] const void* ImageAddress(std::uint64_t rva) const { return reinterpret_cast<const void*>(image.base + rva); }

    template <typename T>
    T ImageValue(std::uint64_t rva) const {
        T value;
        std::memcpy(&value, reinterpret_cast<const void*>(image.base + rva), sizeof value);
        return value;
    }

    // Reads `size` bytes at `address` of the stack into `to`; false with a reason outside it.
    bool StackBytes(std::uint64_t address, void* to, std::size_t size) {
        if (address < stack.low || address > stack.high || size > stack.high - address) {
            return Fail("the stack slot at 0x%llX lies outside the thread's stack",
                        static_cast<unsigned long long>(address));
        }
        CopyStackBytes(to, address, size);
        return true;
    }

    bool Stack64(std::uint64_t address, std::uint64_t& to) { return StackBytes(address, &to, sizeof to); }

    bool Executable(std::uint64_t rva) const {
        for (const auto& section : image.sections) {
            if ((section.characteristics & detail::kSectionExecute) != 0 && rva >= section.virtualAddress &&
                rva - section.virtualAddress < section.virtualSize) {
                return true;
            }
        }
        return false;
    }

    bool Fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list arguments;
        va_start(arguments, format);
        host::LineIntoV(frame.reason, format, arguments);
        va_end(arguments);
        return false;
    }

private:
    // No section without read or execute rights overlaps the bytes (with the pages it is mapped on).
    bool Readable(std::uint64_t rva, std::uint64_t size) const {
        const std::uint64_t alignment = image.sectionAlignment >= 4096 ? image.sectionAlignment : 0;
        if (alignment == 0) return true;  // sections share pages, and every page is readable
        for (const auto& section : image.sections) {
            if ((section.characteristics & (detail::kSectionRead | detail::kSectionExecute)) != 0) continue;
            const std::uint64_t start = section.virtualAddress;
            const std::uint64_t end = (start + section.virtualSize + alignment - 1) / alignment * alignment;
            if (rva < end && start < rva + size) return false;
        }
        return true;
    }

    const UnwindImage& image;
    const StackRange& stack;
    UnwoundFrame& frame;
};

// The table's entry covering `rva`; null with a reason when the table cannot be read, null without
// one when no entry covers `rva`.
const std::uint32_t* Lookup(const UnwindImage& image, std::uint64_t rva, Reader& reader) {
    const auto table = image.functionTable;
    if (table.size == 0) return nullptr;
    if (table.rva % 4 != 0) {
        reader.Fail("the function table at RVA 0x%X is not 4-byte aligned", table.rva);
        return nullptr;
    }
    const std::uint64_t count = table.size / 12;
    if (!reader.ImageBytes(table.rva, count * 12, "the function table")) return nullptr;
    std::uint64_t low = 0;
    std::uint64_t high = count;
    while (low < high) {
        const std::uint64_t middle = low + (high - low) / 2;
        const std::uint64_t at = table.rva + middle * 12;
        if (rva < reader.ImageValue<std::uint32_t>(at)) {
            high = middle;
        } else if (rva >= reader.ImageValue<std::uint32_t>(at + 4)) {
            low = middle + 1;
        } else {
            return reinterpret_cast<const std::uint32_t*>(image.base + at);
        }
    }
    return nullptr;
}

// Why the code at `i` of the info at `infoRva` cannot be applied, as a reason; false.
bool CodeFault(Reader& reader, UnwindFault fault, std::uint64_t infoRva, unsigned i, unsigned operation) {
    const auto at = static_cast<unsigned long long>(infoRva + 4 + 2 * i);
    switch (fault) {
        case UnwindFault::kCutShort:
            return reader.Fail("the unwind codes at RVA 0x%llX run past their count",
                               static_cast<unsigned long long>(infoRva));
        case UnwindFault::kNoFrameRegister:
            return reader.Fail("the unwind info at RVA 0x%llX sets a frame register it does not name",
                               static_cast<unsigned long long>(infoRva));
        default: return reader.Fail("unwind code %u at RVA 0x%llX is unknown", operation, at);
    }
}

// Applies the unwind codes of one unwind info to `context`: all of them, or past the prologue only
// those whose instruction has run (`pcOffset` from the function's start).
bool ApplyCodes(Reader& reader, std::uint64_t infoRva, const UnwindHeader& header, bool all, std::uint64_t pcOffset,
                std::uint64_t base, MachineContext& context, UnwoundFrame& frame) {
    const auto* units = reinterpret_cast<const std::uint8_t*>(reader.ImageAddress(infoRva + 4));
    for (unsigned i = 0; i < header.codeCount;) {
        UnwindCode code;
        if (const UnwindFault fault = DecodeUnwindCode(header, units, i, code); fault != UnwindFault::kNone) {
            return CodeFault(reader, fault, infoRva, i, code.operation);
        }
        i += code.slots;
        if (!all && code.prologOffset > pcOffset) continue;
        switch (code.operation) {
            case kPushNonvolatile:
                if (!reader.Stack64(context.Rsp(), context.Reg(code.operand))) return false;
                context.Rsp() += 8;
                break;
            case kAllocateLarge: case kAllocateSmall: context.Rsp() += code.amount; break;
            case kSetFramePointer:
                context.Rsp() = context.Reg(header.frameRegister) - 16 * header.frameOffset;
                break;
            case kSaveNonvolatile: case kSaveNonvolatileFar:
                if (!reader.Stack64(base + code.amount, context.Reg(code.operand))) return false;
                break;
            case kSaveXmm128: case kSaveXmm128Far:
                if (!reader.StackBytes(base + code.amount, context.Xmm(code.operand), 16)) return false;
                break;
            case kPushMachineFrame: {  // RIP, CS, EFLAGS, RSP, SS pushed, after an error code or not
                const std::uint64_t top = context.Rsp() + (code.operand != 0 ? 8 : 0);
                std::uint64_t rip = 0;
                if (!reader.Stack64(top, rip) || !reader.Stack64(top + 24, context.Rsp())) return false;
                context.Rip() = rip;
                frame.machineFrame = true;
                break;
            }
            default: break;  // kEpilog: nothing to undo
        }
    }
    return true;
}

// Whether the code that sets the frame register has run at `pcOffset` (the codes are sound).
bool FrameRegisterSet(Reader& reader, std::uint64_t infoRva, const UnwindHeader& header, std::uint64_t pcOffset) {
    const auto* units = reinterpret_cast<const std::uint8_t*>(reader.ImageAddress(infoRva + 4));
    for (unsigned i = 0; i < header.codeCount;) {
        UnwindCode code;
        if (DecodeUnwindCode(header, units, i, code) != UnwindFault::kNone) return false;
        if (code.operation == kSetFramePointer && code.prologOffset <= pcOffset) return true;
        i += code.slots;
    }
    return false;
}

}  // namespace

const std::uint32_t* LookupFunction(const UnwindImage& image, std::uint64_t rva) {
    UnwoundFrame scratch;
    const StackRange none;
    Reader reader(image, none, scratch);
    return Lookup(image, rva, reader);
}

bool UnwindFrame(const UnwindImage& image, const StackRange& stack, unsigned handlerType, MachineContext& context,
                 UnwoundFrame& frame) {
    frame = UnwoundFrame{};
    Reader reader(image, stack, frame);
    const std::uint64_t pc = context.Rip();
    const std::uint64_t startRsp = context.Rsp();
    if (pc < image.base || pc - image.base >= image.size) {
        return reader.Fail("the frame at 0x%llX lies outside the image", static_cast<unsigned long long>(pc));
    }
    const std::uint64_t rva = pc - image.base;
    frame.entry = Lookup(image, rva, reader);
    if (frame.entry == nullptr && frame.reason[0] != '\0') return false;
    frame.establisher = startRsp;
    if (frame.entry != nullptr) {
        std::uint32_t entry[3];
        std::memcpy(entry, frame.entry, sizeof entry);
        const std::uint64_t pcOffset = rva - entry[0];
        std::uint32_t infoRva = entry[2];
        bool primary = true;
        std::uint64_t base = startRsp;
        for (int level = 0;; ++level) {
            if (level == kMaxUnwindInfoChain) {
                return reader.Fail("the chain of unwind infos from RVA 0x%X is longer than %d", entry[2],
                                   kMaxUnwindInfoChain);
            }
            if (infoRva % 4 != 0) return reader.Fail("the unwind info at RVA 0x%X is not 4-byte aligned", infoRva);
            if (!reader.ImageBytes(infoRva, 4, "the unwind info")) return false;
            const UnwindHeader header = DecodeUnwindHeader(reader.ImageValue<std::uint32_t>(infoRva));
            switch (CheckUnwindHeader(header)) {
                case UnwindFault::kVersion:
                    return reader.Fail("the unwind info at RVA 0x%X has version %u", infoRva, header.version);
                case UnwindFault::kNone: break;
                default: return reader.Fail("the unwind info at RVA 0x%X has the flags 0x%X", infoRva, header.flags);
            }
            const std::uint64_t tail = infoRva + header.TailOffset();
            if (!reader.ImageBytes(infoRva, header.TailOffset() + header.TailSize(), "the unwind info")) return false;
            const bool all = !primary || pcOffset >= header.prologSize;
            if (primary && header.frameRegister != 0) {
                // The frame register holds the frame once the code that sets it has run.
                if (all || FrameRegisterSet(reader, infoRva, header, pcOffset)) {
                    base = context.Reg(header.frameRegister) - 16 * header.frameOffset;
                }
                frame.establisher = base;
            }
            if (!ApplyCodes(reader, infoRva, header, all, pcOffset, base, context, frame)) return false;
            const unsigned flags = header.flags;
            if ((flags & kUnwindFlagChainInfo) != 0) {
                infoRva = reader.ImageValue<std::uint32_t>(tail + 8);
                primary = false;
                continue;
            }
            if ((flags & handlerType) != 0) {
                const auto handlerRva = reader.ImageValue<std::uint32_t>(tail);
                if (!reader.Executable(handlerRva)) {
                    return reader.Fail("the handler at RVA 0x%X lies outside every executable section", handlerRva);
                }
                frame.handler = reinterpret_cast<const void*>(image.base + handlerRva);
                frame.handlerData = reinterpret_cast<const void*>(image.base + tail + 4);
            }
            break;
        }
    }
    if (!frame.machineFrame) {
        std::uint64_t returnAddress = 0;
        if (!reader.Stack64(context.Rsp(), returnAddress)) return false;
        context.Rip() = returnAddress;
        context.Rsp() += 8;
    }
    if (context.Rsp() <= startRsp || context.Rsp() > stack.high) {
        return reader.Fail("the caller's stack pointer 0x%llX is not above the frame's inside the thread's stack",
                           static_cast<unsigned long long>(context.Rsp()));
    }
    return true;
}

}  // namespace image_loader
