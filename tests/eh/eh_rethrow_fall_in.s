# A catch block that throws again: its call into the throw routine never returns, so to discovery its code
# runs on into the function placed right after it, get_callback, which returns the address of a function
# (on_event) to its caller. dispatch jumps to what get_callback returns, a tail call through a pointer.
# The catch block hands back no continuation; on_event is an ordinary function, never resumed in.
        .include "cxx_frame.inc"
        .text
code_start:
entry:  CXX_FRAME stub
        movl $0, -4(%ebp)
        call may_throw
        movl $-1, -4(%ebp)
        call dispatch
        CXX_FRAME_RETURN

        CALLEE_AND_FRAME_HANDLER

catch_again:
        push $0
        push $0
        call throw_again
get_callback:
        mov $on_event, %eax
        ret

dispatch:
        call get_callback
        jmp *%eax

on_event:
        xor %eax, %eax
        ret

throw_again:
        ud2

stub:   mov $fi, %eax
        jmp frame_handler
        int3
code_end:

        .data
fi:             .long 0x19930520, 2, unwind, 1, tries
unwind:         .long -1, 0, -1, 0
tries:          .long 0, 0, 1, 1, catches
catches:        .long 0, 0, 0, catch_again
