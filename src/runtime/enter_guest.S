// void EnterGuest(u64 entry, u64 argument_block, u64 exit_handler, u64 stack_top)
//
// Calls entry(argument_block, exit_handler) on the guest stack and returns on the caller's stack
// when the entry returns. The entry starts with the stack pointer at stack_top rounded down to 16
// bytes, as a process entry expects; its return address sits at that address and the host stack
// pointer just above it. All callee-saved registers are
// saved here, so a guest that does not keep them intact still comes back cleanly.
    .text
    .globl EnterGuest
    .type EnterGuest, @function
EnterGuest:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    andq $-16, %rcx
    movq %rsp, 8(%rcx)
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    leaq 8(%rcx), %rsp
    callq *%rax
    movq (%rsp), %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size EnterGuest, .-EnterGuest

    .section .note.GNU-stack, "", @progbits
