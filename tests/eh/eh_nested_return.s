# A catch block with two try/catch blocks of its own. catch_outer calls may_throw inside the first inner
# try, then jumps to inner_cont, the continuation catch_inner hands back: inner_cont is a function of its
# own, so catch_outer's own code ends at the jump and the rest of the block (the second inner try, and the
# MOV EAX, resume_outer; RET that hands back where entry continues) lies in inner_cont's code. The second
# inner try's continuation second_cont is placed apart and jumps back into that code.
        .include "cxx_frame.inc"
        .text
code_start:
entry:  CXX_FRAME stub
        push %eax
        mov %esp, -16(%ebp)
        movl $0, -4(%ebp)
        call may_throw
        movl $-1, -4(%ebp)
resume_outer:
        CXX_FRAME_RETURN

        CALLEE_AND_FRAME_HANDLER

catch_outer:
        mov %esp, -16(%ebp)
        movl $2, -4(%ebp)
        call may_throw
        jmp inner_cont
inner_cont:
        movl $4, -4(%ebp)
        call may_throw
inner_join:
        movl $1, -4(%ebp)
        mov $resume_outer, %eax
        ret

catch_inner:
        mov $inner_cont, %eax
        ret

catch_second:
        mov $second_cont, %eax
        ret

second_cont:
        jmp inner_join

stub:   mov $fi, %eax
        jmp frame_handler
        int3
code_end:

        .data
fi:             .long 0x19930520, 6, unwind, 3, tries
unwind:         .long -1, 0, -1, 0, 1, 0, 1, 0, 1, 0, 1, 0
tries:          .long 2, 2, 3, 1, catches_inner
                .long 4, 4, 5, 1, catches_second
                .long 0, 0, 5, 1, catches_outer
catches_inner:  .long 0, 0, 0, catch_inner
catches_second: .long 0, 0, 0, catch_second
catches_outer:  .long 0, 0, 0, catch_outer
