// Starts a second thread (a bare clone sharing everything, on a stack of its own) and spins on
// both for ever: for the watchdog and the thread-state dump.
    .text
    .globl _start
    .hidden _start
_start:
    mov $0x50f00, %edi // CLONE_VM | FS | FILES | SIGHAND | THREAD | SYSVSEM
    lea thread_stack_end(%rip), %rsi
    xor %edx, %edx
    xor %r10d, %r10d
    xor %r8d, %r8d
    mov $56, %eax // clone
    syscall
spin:
    pause
    jmp spin

    .bss
    .balign 16
thread_stack:
    .skip 65536
thread_stack_end:

    .section .note.GNU-stack, "", @progbits
