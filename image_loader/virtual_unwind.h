// One frame of an x64 virtual unwind, bounded: the caller's context computed from an image's function
// table (.pdata) and unwind codes (.xdata), reading nothing outside the image's readable bytes and the
// thread's stack.
//
// How to call it, without running any image code (a fuzz target, a test):
//   MachineContext context{};             // the frame's registers: Rip() inside the image, Rsp() in `stack`
//   context.Rip() = base + rva; context.Rsp() = stackAddress;
//   const UnwindImage image{base, sizeOfImage, layout.directories[kExceptionDirectory], layout.sections,
//                           layout.sectionAlignment};
//   UnwoundFrame frame;
//   if (!UnwindFrame(image, {stackLow, stackHigh}, kUnwindExceptionHandler, context, frame)) frame.reason...
// On success `context` holds the caller's registers; `frame` says which .pdata entry covered the frame
// (none: a leaf, unwound by its return address alone), its establisher frame and, when its unwind info
// names one of the asked type, its language handler and handler data. Repeat while Rip() stays inside
// the image, at most kMaxUnwindFrames times: each successful step raises Rsp(), so a walk ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "image_loader/pe_layout.h"
#include "image_loader/unwind_info.h"

namespace image_loader {

// The x64 CONTEXT record as image code sees it (0x4D0 bytes): 0x30 flags, 0x34 MXCSR, 0x78 + 8n the
// sixteen integer registers in encoding order (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15),
// 0xF8 RIP, 0x1A0 + 16n XMM0-XMM15.
struct alignas(16) MachineContext {
    unsigned char bytes[0x4D0];
    std::uint64_t& Reg(unsigned n) { return *reinterpret_cast<std::uint64_t*>(bytes + 0x78 + 8 * n); }
    std::uint64_t& Rsp() { return Reg(4); }
    std::uint64_t& Rip() { return *reinterpret_cast<std::uint64_t*>(bytes + 0xF8); }
    unsigned char* Xmm(unsigned n) { return bytes + 0x1A0 + 16 * n; }
};
static_assert(sizeof(MachineContext) == 0x4D0);

// The image as the unwind reads it: `size` bytes at `base`, readable except where a section without
// read or execute rights lies (its pages, rounded up to the section alignment when that is a page or
// more), its function table and sections.
struct UnwindImage {
    std::uintptr_t base = 0;
    std::uint64_t size = 0;
    detail::DataDirectory functionTable;
    std::span<const detail::SectionLayout> sections;
    std::uint32_t sectionAlignment = 0;
};

// The addresses [low, high) of the thread's stack: every stack slot an unwind reads lies inside.
struct StackRange {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
};

inline constexpr unsigned kUnwindExceptionHandler = detail::kUnwindFlagExceptionHandler;  // a dispatch asks for
inline constexpr unsigned kUnwindTerminationHandler = detail::kUnwindFlagTerminationHandler;  // an unwind asks for
inline constexpr int kMaxUnwindFrames = 1024;  // frames of one stack walk

struct UnwoundFrame {
    const std::uint32_t* entry = nullptr;  // the .pdata entry (begin, end, unwind info RVAs), or null
    std::uint64_t establisher = 0;
    const void* handler = nullptr;
    const void* handlerData = nullptr;
    bool machineFrame = false;  // the frame was a machine frame (an interrupt or fault)
    char reason[128] = {};      // why the frame cannot be unwound, when it cannot
};

// The .pdata entry covering `rva`, or null (a leaf function, or a table that cannot be read).
[[nodiscard]] const std::uint32_t* LookupFunction(const UnwindImage& image, std::uint64_t rva);

// Unwinds `context`, whose Rip() lies inside `image`, to its caller. False with `frame.reason` when
// the unwind data or a slot it reads is outside the image or the stack, a chain is too long or loops,
// a code is unknown, a handler lies outside every executable section, or the caller's stack pointer
// would not be above the frame's inside the stack; `context` may then be partly unwound.
[[nodiscard]] bool UnwindFrame(const UnwindImage& image, const StackRange& stack, unsigned handlerType,
                               MachineContext& context, UnwoundFrame& frame);

}  // namespace image_loader
