/* C++ try/catch in the console compiler's frame layout: each function links its frame with
   MOV FS:[0], ESP; its handler stub loads the try/catch record into EAX and jumps to the frame handler.
   Frame (EBP = the function's entry ESP - 4):
     EBP+0 saved EBP | EBP-4 state | EBP-8 handler stub | EBP-12 next (the registration record)
     EBP-16 ESP for the continuation | EBP-20.. saved EBX, ESI, EDI
   The handler takes the first try block whose state range holds the frame's state (every catch is a
   catch (...)), unwinds the newer frames with RtlUnwind, calls the catch block on the frame's EBP (the
   block may move the continuation ESP while it runs; the handler puts it back) and jumps to the
   continuation address the block returns in EAX, with ESP from EBP-16. A catch block that holds a try
   of its own first stores its own ESP at EBP-16, so that the inner catch resumes on its stack; a throw
   out of such a block that an outer try of the same function catches resumes in the function's body with
   that same ESP. */
        .text
        .globl lay_cxx_cont_outside
        .globl cxx_caught, cxx_try_in_catch, cxx_catch_throws_outward, cxx_rethrow_runs_into_body

.macro CXX_ENTER stub
        push %ebp
        mov %esp, %ebp
        push $-1
        push $\stub
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        push %eax                   /* EBP-16, set below */
        push %ebx
        push %esi
        push %edi
        mov %esp, -16(%ebp)
.endm

/* Enters try state `state` and throws `code` there. */
.macro THROW_IN state, code
        movl $\state, -4(%ebp)
        push $\code
        call cxx_throw
        add $4, %esp
.endm

.macro CXX_LEAVE
        lea -28(%ebp), %esp
        pop %edi
        pop %esi
        pop %ebx
        mov -12(%ebp), %ecx
        mov %ecx, %fs:0
        mov %ebp, %esp
        pop %ebp
        ret
.endm

/* cdecl (exception record, registration record, context, dispatcher word) with the record in EAX. */
cxx_handler:
        push %ebp
        mov %esp, %ebp
        push %ebx
        push %esi
        push %edi
        mov %eax, %edi              /* the try/catch record */
        mov 12(%ebp), %ebx          /* registration record: EBX + 12 is the frame's EBP */
        mov 8(%ebp), %eax
        testl $6, 4(%eax)
        jnz ch_pass
        cmpl $0xE06D7363, (%eax)
        jne ch_pass
        mov 8(%ebx), %eax           /* state */
        mov 12(%edi), %ecx          /* try blocks */
        mov 16(%edi), %esi          /* try-block map */
ch_try:
        test %ecx, %ecx
        jz ch_pass
        cmp (%esi), %eax
        jl ch_next
        cmp 4(%esi), %eax
        jle ch_catch
ch_next:
        add $20, %esi
        dec %ecx
        jmp ch_try
ch_pass:
        mov $1, %eax
        pop %edi
        pop %esi
        pop %ebx
        pop %ebp
        ret
ch_catch:
        push $0
        push 8(%ebp)
        push $0
        push %ebx
        call *__zr4_kslot_312       /* RtlUnwind(frame, 0, record, 0) */
        mov 16(%esi), %eax          /* handler array */
        mov 12(%eax), %eax          /* the first handler's catch block */
        push -4(%ebx)
        push %ebp
        lea 12(%ebx), %ebp
        call *%eax
        pop %ebp
        pop -4(%ebx)
        lea 12(%ebx), %ebp
        mov -16(%ebp), %esp
        jmp *%eax

/* cdecl (tag): throws a C++ exception whose first parameter is the tag. */
cxx_throw:
        push %ebp
        mov %esp, %ebp
        sub $80, %esp
        movl $0xE06D7363, (%esp)
        movl $1, 4(%esp)
        movl $0, 8(%esp)
        movl $0, 12(%esp)
        movl $3, 16(%esp)
        movl $0x19930520, 20(%esp)
        mov 8(%ebp), %eax
        mov %eax, 24(%esp)
        movl $0, 28(%esp)
        push %esp
        call *__zr4_kslot_302       /* RtlRaiseException(record) */
        mov %ebp, %esp
        pop %ebp
        ret

/* try { cxx_throw(1) } catch (...) { mark = 0x51 }; return mark */
cxx_caught:
        movl $0, mark
        CXX_ENTER stub_caught
        THROW_IN 0, 1
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp 1f
caught_cont:
        movl $-1, -4(%ebp)
        mov mark, %eax
1:      CXX_LEAVE
catch_caught:
        movl $0x51, mark
        mov $caught_cont, %eax
        ret
stub_caught:
        mov $info_caught, %eax
        jmp cxx_handler

/* try { cxx_throw(6) } catch (...) { try { cxx_throw(7) } catch (...) { mark = 8 } }; return 0xA0 + mark */
cxx_try_in_catch:
        movl $0, mark
        CXX_ENTER stub_tic
        THROW_IN 0, 6
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp 1f
tic_cont:
        movl $-1, -4(%ebp)
        mov mark, %eax
        add $0xA0, %eax
1:      CXX_LEAVE
catch_tic_outer:
        mov %esp, -16(%ebp)
        THROW_IN 2, 7
tic_inner_cont:
        movl $1, -4(%ebp)
        mov $tic_cont, %eax
        ret
catch_tic_inner:
        movl $8, mark
        mov $tic_inner_cont, %eax
        ret
stub_tic:
        mov $info_tic, %eax
        jmp cxx_handler

/* try { try { throw 0x71 } catch (...) { try { throw 0x72 } catch (...) { mark |= 1 } mark |= 2; throw; } }
   catch (...) { mark |= 4 }; return 0xA000 + mark. States: 0 the outer try, 1 the inner try, 2 its catch
   block, 3 the try in that block, 4 its catch, 5 the outer catch. */
cxx_catch_throws_outward:
        movl $0, mark
        CXX_ENTER stub_ot
        THROW_IN 1, 0x71
ot_inner_cont:
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp 1f
ot_cont:
        movl $-1, -4(%ebp)
        mov mark, %eax
        add $0xA000, %eax
1:      CXX_LEAVE
catch_ot_inner:
        mov %esp, -16(%ebp)
        THROW_IN 3, 0x72
ot_block_cont:
        movl $2, -4(%ebp)
        orl $2, mark
        push $0x73
        call cxx_throw              /* throw; */
        add $4, %esp
        mov $ot_inner_cont, %eax
        ret
catch_ot_block:
        orl $1, mark
        mov $ot_block_cont, %eax
        ret
catch_ot_outer:
        orl $4, mark
        mov $ot_cont, %eax
        ret
stub_ot:
        mov $info_ot, %eax
        jmp cxx_handler

/* try { try { throw 0x81 } catch (...) { if (mark & 8) { try { throw 0x82 } catch (...) { mark |= 1 } }
   else { mark |= 2; throw; } } } catch (...) { mark |= 4 }; return 0xB000 + mark. The catch block holds a
   try, so it stores its ESP at EBP-16 first. The rethrow does not return and nothing follows it: the block's
   code runs straight into the function's code where the outer catch resumes, on the ESP the block stored.
   States: 0 the outer try, 1 the inner try, 2 its catch block, 3 the try in that block, 4 its catch, 5 the
   outer catch. */
cxx_rethrow_runs_into_body:
        movl $0, mark
        CXX_ENTER stub_rb
        THROW_IN 1, 0x81
rb_inner_cont:
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp 1f
catch_rb_inner:
        mov %esp, -16(%ebp)
        movl $2, -4(%ebp)
        testl $8, mark
        jz rb_rethrow
        THROW_IN 3, 0x82
rb_block_cont:
        movl $2, -4(%ebp)
        mov $rb_inner_cont, %eax
        ret
rb_rethrow:
        orl $2, mark
        push $0x83
        call cxx_throw              /* throw; */
rb_cont:
        movl $-1, -4(%ebp)
        mov mark, %eax
        add $0xB000, %eax
1:      CXX_LEAVE
catch_rb_block:
        orl $1, mark
        mov $rb_block_cont, %eax
        ret
catch_rb_outer:
        orl $4, mark
        mov $rb_cont, %eax
        ret
stub_rb:
        mov $info_rb, %eax
        jmp cxx_handler

/* try { throw } catch (...) { try { throw } catch (...) { mark |= 2 } mark |= 1 }; return 0xF000 + mark.
   The inner throw does not return and the catch block's code ends there; the inner continuation lies
   after the function and jumps back into the block. */
lay_cxx_cont_outside:
        movl $0, mark
        CXX_ENTER stub_cco
        THROW_IN 0, 0xC1
cco_cont:
        movl $-1, -4(%ebp)
        mov mark, %eax
        add $0xF000, %eax
        CXX_LEAVE
catch_cco_outer:
        mov %esp, -16(%ebp)
        movl $2, -4(%ebp)
        push $0xC2
        call cxx_throw
cco_back:
        movl $1, -4(%ebp)
        orl $1, mark
        mov $cco_cont, %eax
        ret
catch_cco_inner:
        orl $2, mark
        mov $cco_inner_cont, %eax
        ret
stub_cco:
        mov $info_cco, %eax
        jmp cxx_handler
cco_inner_cont:
        jmp cco_back

        .data
        .p2align 2
/* try/catch records: magic, states, unwind map, try blocks, try-block map */
info_caught: .long 0x19930520, 2, unwind_map, 1, try_caught_map
info_tic:    .long 0x19930520, 3, unwind_map, 2, try_tic_map
info_ot:     .long 0x19930520, 6, unwind_map_ot, 3, try_ot_map
info_rb:     .long 0x19930520, 6, unwind_map_ot, 3, try_rb_map
/* unwind map: (to state, action) per state */
unwind_map:  .long -1, 0, -1, 0, 1, 0
unwind_map_ot: .long -1, 0, 0, 0, 0, 0, 2, 0, 2, 0, -1, 0
/* try blocks: low state, high state, catch state, catches, handler array */
try_caught_map: .long 0, 0, 1, 1, catches_caught
try_tic_map:    .long 0, 0, 1, 1, catches_tic_outer
                .long 2, 2, 2, 1, catches_tic_inner
/* the try inside the catch block first, then the inner try, then the outer try that holds them */
try_ot_map:     .long 3, 3, 4, 1, catches_ot_block
                .long 1, 1, 4, 1, catches_ot_inner
                .long 0, 4, 5, 1, catches_ot_outer
try_rb_map:     .long 3, 3, 4, 1, catches_rb_block
                .long 1, 1, 4, 1, catches_rb_inner
                .long 0, 4, 5, 1, catches_rb_outer
/* catch handlers: adjectives, type, object displacement, catch block */
catches_caught:    .long 0, 0, 0, catch_caught
catches_tic_outer: .long 0, 0, 0, catch_tic_outer
catches_tic_inner: .long 0, 0, 0, catch_tic_inner
catches_ot_block:  .long 0, 0, 0, catch_ot_block
catches_ot_inner:  .long 0, 0, 0, catch_ot_inner
catches_ot_outer:  .long 0, 0, 0, catch_ot_outer
catches_rb_block:  .long 0, 0, 0, catch_rb_block
catches_rb_inner:  .long 0, 0, 0, catch_rb_inner
catches_rb_outer:  .long 0, 0, 0, catch_rb_outer
mark: .long 0
info_cco:    .long 0x19930520, 3, unwind_map, 2, try_cco_map
try_cco_map:    .long 0, 0, 1, 1, catches_cco_outer
                .long 2, 2, 2, 1, catches_cco_inner
catches_cco_outer: .long 0, 0, 0, catch_cco_outer
catches_cco_inner: .long 0, 0, 0, catch_cco_inner
