# A handler stub that a later discovery run swallows. The first run finds stub_outer (its address is
# pushed by entry's prolog) and the first scan names catch_outer. The second run walks catch_outer,
# which calls inner_try: its prolog pushes stub_inner, whose record names the unwind action
# unwind_late. The second scan therefore finds catch_outer's continuation resume_outer and the new
# funclet unwind_late. The third run walks unwind_late: it ends in a call that never returns, and the
# padding after the call runs straight into stub_outer, which is now inside straight-line code and
# no longer a function. The third scan sees no record behind stub_outer any more.
        .include "cxx_frame.inc"
        .text
code_start:
entry:  CXX_FRAME stub_outer
        call may_throw
resume_outer:
        CXX_FRAME_RETURN

        CALLEE_AND_FRAME_HANDLER

# A catch block that calls a function with a try block of its own, then hands back where entry
# continues.
catch_outer:
        call inner_try
        mov $resume_outer, %eax
        ret

inner_try:
        push $-1
        push $stub_inner
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        pop %eax
        mov %eax, %fs:0
        add $8, %esp
        ret
        int3
stub_inner:
        mov $fi_inner, %eax
        jmp frame_handler

never_returns:
        jmp never_returns

# The unwind action: its last call does not come back, and the alignment padding after it falls
# through into the next function's handler stub.
unwind_late:
        call never_returns
        nop
        nop
        nop
stub_outer:
        mov $fi_outer, %eax
        jmp frame_handler
        int3
code_end:

        .data
fi_outer:       .long 0x19930520, 0, 0, 1, try_outer
try_outer:      .long 0, 0, 1, 1, catches_outer
catches_outer:  .long 0, 0, 0, catch_outer
fi_inner:       .long 0x19930520, 1, unwind_inner, 0, 0
unwind_inner:   .long 0xffffffff, unwind_late
