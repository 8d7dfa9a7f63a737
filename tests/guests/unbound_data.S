// Reads a console library variable that nothing serves: the import's slot points into its
// inaccessible guard page, so the read faults.
    .text
    .globl _start
    .hidden _start
_start:
    mov zq_test_variable@GOTPCREL(%rip), %rax
    mov (%rax), %rdi
    mov $231, %eax // exit_group(0): only reached if the read succeeded
    xor %edi, %edi
    syscall
    hlt

    .section .note.GNU-stack, "", @progbits
