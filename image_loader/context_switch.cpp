// The exception functions' context switches in assembly: capture, install, and the capturing entries.
#include "image_loader/context_switch.h"

// CONTEXT offsets: 0x30 flags, 0x34 MXCSR, 0x78 + 8n the sixteen integer registers in encoding order
// (RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8-R15), 0xF8 RIP, 0x1A0 + 16n XMM0-XMM15.
asm(R"(
    .pushsection .text
    .globl vorlen_capture_context
    .hidden vorlen_capture_context
    .type vorlen_capture_context, @function
vorlen_capture_context:
    .cfi_startproc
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
    .cfi_endproc
    .size vorlen_capture_context, .-vorlen_capture_context

    # An entry that captures its caller's registers, as they were at the call, into a context on an
    # aligned stack of its own, and calls `target` with the caller's first four arguments and that
    # context as the fifth. The caller's RCX is kept in a scratch slot while the capture runs. Its
    # frame is described for the unwinder, which so finds the image's frame above a fault in `target`.
    .macro CAPTURING_ENTRY name, target
    .globl \name
    .hidden \name
    .type \name, @function
\name:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    andq $-16, %rsp
    subq $0x500, %rsp
    movq %rcx, 0x28(%rsp)
    leaq 0x30(%rsp), %rcx
    call vorlen_capture_context
    movq 0x28(%rsp), %rax
    movq %rax, 0x80(%rcx)
    movq (%rbp), %rax
    movq %rax, 0xA0(%rcx)
    leaq 16(%rbp), %rax
    movq %rax, 0x98(%rcx)
    movq 8(%rbp), %rax
    movq %rax, 0xF8(%rcx)
    movq %rcx, 0x20(%rsp)
    movq 0x80(%rcx), %rcx
    call \target
    ud2
    .cfi_endproc
    .size \name, .-\name
    .endm

    CAPTURING_ENTRY vorlen_raise_exception, vorlen_dispatch_exception
    CAPTURING_ENTRY vorlen_unwind, vorlen_unwind_from
    CAPTURING_ENTRY vorlen_capture_for_image, vorlen_capture_into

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
    .popsection
)");
