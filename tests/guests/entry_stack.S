// Exits with (stack pointer + 64) modulo 16 KiB: 0 when the entry starts 64 bytes below the end
// of a 16 KiB-aligned stack, 16-byte aligned.
    .text
    .globl _start
    .hidden _start
_start:
    lea 0x40(%rsp), %rdi
    and $0x3fff, %edi
    mov $231, %eax // exit_group
    syscall
    hlt

    .section .note.GNU-stack, "", @progbits
