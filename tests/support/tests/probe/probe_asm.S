/* Calls KeDelayExecutionThread (ordinal 99) through its slot from assembly; the slot comes from the
 * program's IMPORTS. stdcall, no arguments of its own. */
    .text
    .globl probe_asm_delay
probe_asm_delay:
    subl $8, %esp
    movl $-10000, 0(%esp)        /* relative 1 ms, in 100 ns units */
    movl $-1, 4(%esp)
    pushl %esp                   /* interval */
    pushl $0                     /* not alertable */
    pushl $1                     /* user mode */
    call *__zr4_kslot_99
    addl $8, %esp
    ret
    .section .note.GNU-stack,"",@progbits
