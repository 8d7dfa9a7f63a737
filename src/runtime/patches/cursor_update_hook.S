// CursorUpdateHook: stands in the game's function table for the battle-map cursor's update. It
// calls the saved update function with every argument register as the game passed it, then
// MoveCursorWithMouse(cursor object), and returns the update's integer and floating-point results
// (rax, rdx, xmm0, xmm1) as they were.
    .text
    .globl CursorUpdateHook
    .type CursorUpdateHook, @function
CursorUpdateHook:
    .cfi_startproc
    pushq %rbx
    .cfi_def_cfa_offset 16
    .cfi_offset %rbx, -16
    subq $48, %rsp
    .cfi_def_cfa_offset 64
    movq %rdi, %rbx
    callq *zq_saved_cursor_update(%rip)
    movq %rax, (%rsp)
    movq %rdx, 8(%rsp)
    movdqu %xmm0, 16(%rsp)
    movdqu %xmm1, 32(%rsp)
    movq %rbx, %rdi
    callq zq_move_cursor_with_mouse@PLT
    movq (%rsp), %rax
    movq 8(%rsp), %rdx
    movdqu 16(%rsp), %xmm0
    movdqu 32(%rsp), %xmm1
    addq $48, %rsp
    .cfi_def_cfa_offset 16
    popq %rbx
    .cfi_def_cfa_offset 8
    ret
    .cfi_endproc
    .size CursorUpdateHook, .-CursorUpdateHook
    .section .note.GNU-stack,"",@progbits
