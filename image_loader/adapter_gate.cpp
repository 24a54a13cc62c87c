// The gate an image enters served functions through: each entry names its adapter by index, the gate
// calls it in a frame of its own and, once it returned, clears what the adapter left below the caller.
#include "image_loader/adapter_gate.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "image_loader/context_switch.h"

namespace {

constexpr std::size_t kGateEntries = 256;  // more than every served function together
constexpr std::size_t kGateEntryBytes = 16;

}  // namespace

extern "C" {
__attribute__((visibility("hidden"))) const void* vorlen_adapter_targets[kGateEntries] = {};
__attribute__((visibility("hidden"), tls_model("initial-exec"))) __thread std::uintptr_t vorlen_gate_stack_low = 0;
__attribute__((visibility("hidden"))) extern const unsigned char vorlen_gate_entries[];
__attribute__((visibility("hidden"))) extern const unsigned char vorlen_adapter_gate[];
__attribute__((visibility("hidden"))) extern const unsigned char vorlen_adapter_gate_end[];
}

// Each entry puts its index in R11, which no argument uses, and goes on in the gate. The gate's frame
// holds the caller's home slots and sixteen stack arguments, copied, so that the adapter sees them where
// the convention puts them; RAX carries them, as it carries no argument. Once the adapter returned,
// the stack below the gate's frame is cleared (VORLEN_CLEAR_STACK_BELOW): the adapter's frames, their
// return addresses and the loader's pointers they held. Then every volatile register but
// the result (RAX, XMM0) is cleared. The callee-saved registers are the adapter's to keep.
asm(R"(
    .pushsection .text
    .balign 16
    .globl vorlen_gate_entries
    .hidden vorlen_gate_entries
vorlen_gate_entries:
    .irp high,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    .irp low,0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    movl $(\high * 16 + \low), %r11d
    jmp vorlen_adapter_gate
    .balign 16, 0xCC
    .endr
    .endr

    .type vorlen_adapter_gate, @function
vorlen_adapter_gate:
    .cfi_startproc
    pushq %rbp
    .cfi_adjust_cfa_offset 8
    .cfi_rel_offset %rbp, 0
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $0xA0, %rsp
    movq 0x30(%rbp), %rax
    movq %rax, 0x20(%rsp)
    movq 0x38(%rbp), %rax
    movq %rax, 0x28(%rsp)
    movq 0x40(%rbp), %rax
    movq %rax, 0x30(%rsp)
    movq 0x48(%rbp), %rax
    movq %rax, 0x38(%rsp)
    movq 0x50(%rbp), %rax
    movq %rax, 0x40(%rsp)
    movq 0x58(%rbp), %rax
    movq %rax, 0x48(%rsp)
    movq 0x60(%rbp), %rax
    movq %rax, 0x50(%rsp)
    movq 0x68(%rbp), %rax
    movq %rax, 0x58(%rsp)
    movq 0x70(%rbp), %rax
    movq %rax, 0x60(%rsp)
    movq 0x78(%rbp), %rax
    movq %rax, 0x68(%rsp)
    movq 0x80(%rbp), %rax
    movq %rax, 0x70(%rsp)
    movq 0x88(%rbp), %rax
    movq %rax, 0x78(%rsp)
    movq 0x90(%rbp), %rax
    movq %rax, 0x80(%rsp)
    movq 0x98(%rbp), %rax
    movq %rax, 0x88(%rsp)
    movq 0xA0(%rbp), %rax
    movq %rax, 0x90(%rsp)
    movq 0xA8(%rbp), %rax
    movq %rax, 0x98(%rsp)
    leaq vorlen_adapter_targets(%rip), %rax
    movq (%rax,%r11,8), %rax
    callq *%rax
    movq %rax, %r10
    movq %rdi, %r11
)" VORLEN_CLEAR_STACK_BELOW("2") R"(
    movq %r11, %rdi
    movq %r10, %rax
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    pxor %xmm1, %xmm1
    pxor %xmm2, %xmm2
    pxor %xmm3, %xmm3
    pxor %xmm4, %xmm4
    pxor %xmm5, %xmm5
    leave
    .cfi_def_cfa %rsp, 8
    .cfi_same_value %rbp
    ret
    .cfi_endproc
    .size vorlen_adapter_gate, .-vorlen_adapter_gate
    .globl vorlen_adapter_gate_end
    .hidden vorlen_adapter_gate_end
vorlen_adapter_gate_end:
    .popsection
)");

namespace image_loader::detail {
namespace {

// Entries that read the registers of the frame that called them: behind the gate they would read the
// gate's.
bool CapturesCaller(const void* adapter) {
    return adapter == reinterpret_cast<const void*>(&vorlen_raise_exception) ||
           adapter == reinterpret_cast<const void*>(&vorlen_unwind) ||
           adapter == reinterpret_cast<const void*>(&vorlen_capture_for_image) ||
           adapter == reinterpret_cast<const void*>(&vorlen_capture_context) ||
           adapter == reinterpret_cast<const void*>(&vorlen_install_context);
}

struct GateTable {
    std::mutex lock;
    std::map<const void*, std::size_t> entries;  // adapter → index
};

GateTable& Table() {
    static GateTable table;
    return table;
}

}  // namespace

const void* GatedEntry(const void* adapter) {
    if (adapter == nullptr || CapturesCaller(adapter)) return adapter;
    GateTable& table = Table();
    const std::lock_guard<std::mutex> held(table.lock);
    auto found = table.entries.find(adapter);
    if (found == table.entries.end()) {
        const std::size_t index = table.entries.size();
        // Every served function has its entry: a table that ran out is a fault of the loader's own.
        if (index >= kGateEntries) {
            std::fputs("image loader: more served functions than the gate has entries\n", stderr);
            std::abort();
        }
        vorlen_adapter_targets[index] = adapter;
        found = table.entries.emplace(adapter, index).first;
    }
    return vorlen_gate_entries + found->second * kGateEntryBytes;
}

void SetGateStackLow(std::uintptr_t low) { vorlen_gate_stack_low = low; }

bool InsideGate(std::uint64_t pc) {
    return pc >= reinterpret_cast<std::uintptr_t>(vorlen_adapter_gate) &&
           pc < reinterpret_cast<std::uintptr_t>(vorlen_adapter_gate_end);
}

}  // namespace image_loader::detail
