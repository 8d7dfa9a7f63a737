// Runs into an undefined instruction two bytes after the entry: the fault report names the guest
// offset of the ud2 and the process ends with 128 + SIGILL.
    .text
    .globl _start
    .hidden _start
_start:
    nop
    nop
    ud2
    hlt

    .section .note.GNU-stack, "", @progbits
