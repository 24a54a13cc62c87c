// The x64 unwind info (.xdata): the one decoder of its header and codes, with the rules that make one
// sound, shared by the loader's check of every unwind info and the run-time virtual unwind. Each
// caller bounds the bytes it reads and words its own reason; the rules are these alone.
#pragma once

#include <cstdint>

#include "platform/host/little_endian.h"

namespace image_loader::detail {

// Longest chain of chained unwind infos accepted (a longer one is taken as a loop), at load and unwind.
inline constexpr int kMaxUnwindInfoChain = 32;

inline constexpr unsigned kUnwindFlagExceptionHandler = 1;
inline constexpr unsigned kUnwindFlagTerminationHandler = 2;
inline constexpr unsigned kUnwindFlagChainInfo = 4;

enum UnwindOperation : unsigned {
    kPushNonvolatile = 0,
    kAllocateLarge = 1,
    kAllocateSmall = 2,
    kSetFramePointer = 3,
    kSaveNonvolatile = 4,
    kSaveNonvolatileFar = 5,
    kEpilog = 6,  // version 2 only: describes an epilogue, nothing to undo
    kSaveXmm128 = 8,
    kSaveXmm128Far = 9,
    kPushMachineFrame = 10,
};

enum class UnwindFault {
    kNone,
    kVersion,            // neither version 1 nor 2
    kFlags,              // an unknown flag, or a chained info that also names a handler
    kUnknownCode,        // an unknown operation, or an operand or version the operation cannot have
    kNoFrameRegister,    // a frame pointer set in an info that names no frame register
    kCutShort,           // the code's slots run past the count
};

struct UnwindHeader {
    unsigned version = 0;
    unsigned flags = 0;
    unsigned prologSize = 0;
    unsigned codeCount = 0;
    unsigned frameRegister = 0;
    unsigned frameOffset = 0;  // in 16-byte units

    // Bytes from the info's start to its tail (a handler's RVA or a chained entry): the codes, their
    // count rounded up to even.
    [[nodiscard]] constexpr std::uint64_t TailOffset() const { return 4 + 2 * std::uint64_t{(codeCount + 1) & ~1u}; }
    // Bytes of the tail the flags say follow: a chained entry, a handler's RVA, or none.
    [[nodiscard]] constexpr std::uint64_t TailSize() const {
        return (flags & kUnwindFlagChainInfo) != 0 ? 12 : (flags & 3) != 0 ? 4 : 0;
    }
};

[[nodiscard]] constexpr UnwindHeader DecodeUnwindHeader(std::uint32_t word) {
    return {word & 7, (word >> 3) & 0x1F, (word >> 8) & 0xFF, (word >> 16) & 0xFF, (word >> 24) & 0x0F, word >> 28};
}

[[nodiscard]] constexpr UnwindFault CheckUnwindHeader(const UnwindHeader& header) {
    if (header.version != 1 && header.version != 2) return UnwindFault::kVersion;
    const bool chained = (header.flags & kUnwindFlagChainInfo) != 0;
    if (header.flags > 7 || (chained && (header.flags & 3) != 0)) return UnwindFault::kFlags;
    return UnwindFault::kNone;
}

struct UnwindCode {
    unsigned prologOffset = 0;  // the code's offset in the prologue, past the instruction it undoes
    unsigned operation = 0;
    unsigned operand = 0;       // the register, or the operation's variant
    unsigned slots = 1;         // 16-bit units the code takes
    // kAllocateLarge, kAllocateSmall: the bytes allocated; the saves: the slot's offset from the frame.
    std::uint64_t amount = 0;
};

// Decodes the code at unit `index` of `units` (the header's codeCount 16-bit units, which the caller
// has checked lie in its bytes). kNone with `code` filled, or why the code is not sound.
[[nodiscard]] constexpr UnwindFault DecodeUnwindCode(const UnwindHeader& header, const std::uint8_t* units,
                                                     unsigned index, UnwindCode& code) {
    const auto unit = [units](unsigned i) { return host::little_endian::Load<std::uint16_t>(units + 2 * i); };
    const unsigned first = unit(index);
    code = {first & 0xFFu, (first >> 8) & 0x0Fu, first >> 12, 1, 0};
    bool known = true;
    switch (code.operation) {
        case kPushNonvolatile: break;
        case kAllocateLarge: code.slots = code.operand == 0 ? 2 : 3; known = code.operand <= 1; break;
        case kAllocateSmall: code.amount = 8u * code.operand + 8; break;
        case kSetFramePointer:
            if (header.frameRegister == 0) return UnwindFault::kNoFrameRegister;
            break;
        case kSaveNonvolatile: case kSaveXmm128: code.slots = 2; break;
        case kSaveNonvolatileFar: case kSaveXmm128Far: code.slots = 3; break;
        case kEpilog: code.slots = 2; known = header.version == 2; break;
        case kPushMachineFrame: known = code.operand <= 1; break;
        default: known = false;
    }
    if (!known) return UnwindFault::kUnknownCode;
    if (code.slots > header.codeCount - index) return UnwindFault::kCutShort;
    const std::uint64_t next = code.slots >= 2 ? unit(index + 1) : 0;
    const std::uint64_t far = code.slots == 3 ? next | std::uint64_t{unit(index + 2)} << 16 : 0;
    switch (code.operation) {
        case kAllocateLarge: code.amount = code.operand == 0 ? 8 * next : far; break;
        case kSaveNonvolatile: code.amount = 8 * next; break;
        case kSaveXmm128: code.amount = 16 * next; break;
        case kSaveNonvolatileFar: case kSaveXmm128Far: code.amount = far; break;
        default: break;
    }
    return UnwindFault::kNone;
}

}  // namespace image_loader::detail
