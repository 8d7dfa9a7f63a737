// Writes its first argument string (15 bytes) and exits with its argument count: the entry's
// first argument register holds {count, argument pointers..., null}.
    .text
    .globl _start
    .hidden _start
_start:
    mov %rdi, %r12
    mov 8(%rdi), %rsi
    mov $15, %edx
    mov $1, %edi
    mov $1, %eax // write
    syscall
    mov (%r12), %rdi
    mov $231, %eax // exit_group
    syscall
    hlt

    .section .note.GNU-stack, "", @progbits
