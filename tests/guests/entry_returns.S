// Calls the exit handler it was given (second argument register), then returns from the entry.
    .text
    .globl _start
    .hidden _start
_start:
    call *%rsi
    ret

    .section .note.GNU-stack, "", @progbits
