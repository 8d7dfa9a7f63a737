// Calls a console function that nothing serves, with a known first argument. The call lands in
// the import's trap stub; the report names the import and the return address after the call.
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

    // The linked module's initialiser, run before the entry: it only succeeds.
    .globl module_init
    .hidden module_init
module_init:
    xor %eax, %eax
    ret
    .globl module_end
    .hidden module_end
module_end:

    .section .note.GNU-stack, "", @progbits
