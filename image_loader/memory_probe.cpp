// Memory probes: one touch per page, whose fault the fault handler turns into the probe's answer.
#include "image_loader/memory_probe.h"

#include <ucontext.h>

#include "image_loader/exception_dispatch.h"
#include "image_loader/image_adapters.h"
#include "image_loader/image_record.h"

extern "C" {
// From `address` up to `end`, one byte of each page read (or atomically or-ed with zero, which
// changes nothing but needs the right to write); gives `end`, or the address whose touch faulted.
__attribute__((visibility("hidden"))) std::uintptr_t vorlen_probe_read(std::uintptr_t address, std::uintptr_t end);
__attribute__((visibility("hidden"))) std::uintptr_t vorlen_probe_write(std::uintptr_t address, std::uintptr_t end);
__attribute__((visibility("hidden"))) extern const char vorlen_probe_read_touch[];
__attribute__((visibility("hidden"))) extern const char vorlen_probe_write_touch[];
__attribute__((visibility("hidden"))) extern const char vorlen_probe_exit[];
}

// The touched address stays in RAX, so that a faulted touch that resumes at the exit gives it.
asm(R"asm(
    .pushsection .text
    .macro PROBE name, touch
    .globl \name
    .hidden \name
    .type \name, @function
\name:
    .cfi_startproc
    movq %rdi, %rax
    cmpq %rsi, %rax
    jae vorlen_probe_exit
1:
    .globl \name\()_touch
    .hidden \name\()_touch
\name\()_touch:
    \touch
    orq $0xFFF, %rax
    addq $1, %rax
    jc 2f
    cmpq %rsi, %rax
    jb 1b
2:  movq %rsi, %rax
    ret
    .cfi_endproc
    .size \name, .-\name
    .endm

    PROBE vorlen_probe_read, "movb (%rax), %cl"
    PROBE vorlen_probe_write, "lock orb $0, (%rax)"

    .globl vorlen_probe_exit
    .hidden vorlen_probe_exit
    .type vorlen_probe_exit, @function
vorlen_probe_exit:
    .cfi_startproc
    ret
    .cfi_endproc
    .size vorlen_probe_exit, .-vorlen_probe_exit
    .popsection
)asm");

namespace image_loader::detail {
namespace {

using Probe = std::uintptr_t (*)(std::uintptr_t, std::uintptr_t);

bool Probed(Probe probe, const void* address, std::size_t size, std::uintptr_t& bad) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    if (size == 0) return true;
    const bool wraps = size - 1 > UINTPTR_MAX - start;
    const std::uintptr_t end = wraps ? UINTPTR_MAX : start + size;
    const std::uintptr_t reached = probe(start, end);
    if (reached != end) {
        bad = reached;
        return false;
    }
    // The last byte of the address space, never mapped for this process.
    if (wraps) bad = UINTPTR_MAX;
    return !wraps;
}

// Touches `address` as the served function would have, and so faults as Windows' function would: the
// fault is dispatched on behalf of the image frame above. Memory mapped there meanwhile is not
// touched further, and the function goes on.
__attribute__((noinline, no_sanitize("address"))) void FaultOn(std::uintptr_t address, bool write) {
    auto* byte = reinterpret_cast<volatile unsigned char*>(address);
    if (write) {
        __atomic_fetch_or(byte, 0, __ATOMIC_RELAXED);
    } else {
        static_cast<void>(*byte);
    }
}

}  // namespace

bool CanRead(const void* address, std::size_t size, std::uintptr_t& bad) {
    return Probed(vorlen_probe_read, address, size, bad);
}

bool CanWrite(void* address, std::size_t size, std::uintptr_t& bad) {
    return Probed(vorlen_probe_write, address, size, bad);
}

void CheckReadable(const void* address, std::size_t size) {
    std::uintptr_t bad = 0;
    if (!CanRead(address, size, bad)) FaultOn(bad, false);
}

void CheckWritable(void* address, std::size_t size) {
    std::uintptr_t bad = 0;
    if (!CanWrite(address, size, bad)) FaultOn(bad, true);
}

void CheckImageWritable(void* address, std::size_t size) {
    CheckWritable(address, size);
    std::uintptr_t bad = 0;
    // The host's own callers (tests call adapters directly) may write their memory.
    if (size == 0 || !InsideImageCall() || ImagesMayWrite(address, size, bad)) return;
    RaiseAccessViolationOnCaller(1, bad);
}

bool ResumeFaultedProbe(void* context) {
    greg_t& rip = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP];
    const auto at = reinterpret_cast<const char*>(rip);
    if (at != vorlen_probe_read_touch && at != vorlen_probe_write_touch) return false;
    rip = reinterpret_cast<greg_t>(vorlen_probe_exit);
    return true;
}

}  // namespace image_loader::detail
