// Calls a console function that nothing serves, with a known first argument. The call lands in
// the import's trap stub; the report names the import and the return address after the call.
// As a linked module, module_init returns success at once and init_calls_unbound makes the same call
// from the module's initialiser, before the game's entry has run.
    .text
    .globl _start
    .hidden _start
_start:
    movabs $0x1122334455667788, %rdi
    call *Func_0123456789ABCDEF@GOTPCREL(%rip)
    .globl unbound_call_return
    .hidden unbound_call_return
unbound_call_return:
    mov $231, %eax // exit_group(0): only reached if the call returned
    xor %edi, %edi
    syscall
    hlt

    .globl module_init
    .hidden module_init
module_init:
    xor %eax, %eax // success
    ret

    // Called like a function: realign the stack for the call.
    .globl init_calls_unbound
    .hidden init_calls_unbound
init_calls_unbound:
    sub $8, %rsp
    movabs $0x55aa, %rdi
    call *Func_0123456789ABCDEF@GOTPCREL(%rip)
    .globl init_unbound_call_return
    .hidden init_unbound_call_return
init_unbound_call_return:
    add $8, %rsp
    ret

    .globl module_end
    .hidden module_end
module_end:

    .section .note.GNU-stack, "", @progbits
