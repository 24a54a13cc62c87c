// The gate an image enters served functions through, so that none of the loader's own addresses stays
// where the image's code can pick it up after a served function returned.
#pragma once

#include <cstdint>

namespace image_loader::detail {

// The address the image is given for `adapter`: one of the gate's entries, which calls the adapter with
// the caller's arguments (the four in registers and sixteen on the stack) and, when it returns, clears
// the stack below the caller's frame that the adapter used and every volatile register but the result.
// A damaged image that returns through a stale slot, or calls through a leftover register, then finds
// zero, not an address inside the loader. Entries that capture their caller's registers themselves
// (raising, unwinding, capturing a context) are given as they are.
[[nodiscard]] const void* GatedEntry(const void* adapter);

// The lowest address of this thread's stack that the gate may clear; set for the thread before its
// first call into an image. Zero: the gate clears nothing.
void SetGateStackLow(std::uintptr_t low);

// Whether `pc` lies in the gate's own code: a frame there is a served function's call by the image.
[[nodiscard]] bool InsideGate(std::uint64_t pc);

}  // namespace image_loader::detail

// Assembly that clears the 32 KiB of stack below RSP, no lower than the thread's stack allows (the
// low mark SetGateStackLow gave; none when it is zero): what the loader's own frames left there.
// Clobbers RAX, RCX and RDI; `label` is a local label number it may use.
#define VORLEN_CLEAR_STACK_BELOW(label)                      \
    "    movq vorlen_gate_stack_low@gottpoff(%rip), %rcx\n" \
    "    movq %fs:(%rcx), %rcx\n"                           \
    "    testq %rcx, %rcx\n"                                \
    "    jz " label "f\n"                                   \
    "    leaq -0x8000(%rsp), %rdi\n"                        \
    "    cmpq %rcx, %rdi\n"                                 \
    "    cmovbq %rcx, %rdi\n"                               \
    "    movq %rsp, %rcx\n"                                 \
    "    subq %rdi, %rcx\n"                                 \
    "    jbe " label "f\n"                                  \
    "    shrq $3, %rcx\n"                                   \
    "    xorl %eax, %eax\n"                                 \
    "    cld\n"                                             \
    "    rep stosq\n"                                       \
    label ":\n"
