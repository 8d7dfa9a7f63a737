// Calls itself without end until the stack runs out: on the main thread (_start), or on a guest
// thread that the main thread creates and joins (start_in_thread). Either way the fault report
// names the guest offset of `recurse` and the process ends with 128 + SIGSEGV.
    .text
    .globl _start
    .hidden _start
_start:
    call recurse
    hlt

    .globl recurse
    .hidden recurse
recurse:
    call recurse
    hlt

    .globl start_in_thread
    .hidden start_in_thread
start_in_thread:
    sub $16, %rsp // the handle at 0(%rsp); the entry stack is 16-byte aligned, and stays so
    mov %rsp, %rdi
    xor %esi, %esi // default attributes
    lea recurse(%rip), %rdx
    xor %ecx, %ecx
    lea thread_name(%rip), %r8
    call *scePthreadCreate@GOTPCREL(%rip)
    mov (%rsp), %rdi
    xor %esi, %esi
    call *scePthreadJoin@GOTPCREL(%rip)
    mov $231, %eax // exit_group(0): only reached if the thread came back
    xor %edi, %edi
    syscall
    hlt

    .section .rodata
thread_name:
    .asciz "overflow"

    .section .note.GNU-stack, "", @progbits
