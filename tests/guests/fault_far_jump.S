// Jumps to image offset 0x18000000: inside the image (and in its upper half) when the boot file
// declares a 512 MiB image, outside it otherwise. No segment covers that offset, so the jump
// faults on the instruction fetch with rip at the target.
    .text
    .globl _start
    .hidden _start
_start:
    lea __ehdr_start(%rip), %rax
    add $0x18000000, %rax
    jmp *%rax

    .section .note.GNU-stack, "", @progbits
