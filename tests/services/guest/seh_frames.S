/* Guarded functions in the console compiler's frame layout, with its prolog routine and frame handler.
   Frame (EBP = the function's entry ESP - 4):
     EBP+0 saved EBP | EBP-4 try level | EBP-8 handler | EBP-12 next (the registration record)
     EBP-16 scope table | EBP-20 ESP for the __except body | EBP-24.. saved EBX, ESI, EDI
   Scope table entries: enclosing level, filter (0: a __finally), handler (__except body or __finally).
   Filters and __finally blocks run on their frame's EBP; a filter returns 1 (handle), 0 (search on) or
   -1 (continue execution) and finds the exception record at 8(%esp). */
        .text
        .globl lay_split_finally, lay_stale_finally
        .globl lay_body_before_finally
        .globl try_in_finally, try_caught, try_nested, try_continue, try_finally, try_unhandled, chain_head, try_fp_control, fp_seen_control

.macro SEH_ENTER scope
        push $\scope
        call seh_prolog
        push %ebx
        push %esi
        push %edi
        mov %esp, -20(%ebp)
.endm

/* Raises `code` inside the __try of scope-table entry `level`, which is left when the raise returns. */
.macro RAISE_IN_TRY level, code
        movl $\level, -4(%ebp)
        push $\code
        call raise_code
        add $4, %esp
        movl $-1, -4(%ebp)
.endm

/* A filter or __finally block holding a __try of its own keeps the function's saved ESP (EBP-20) on its
   stack and stores its own there: its __except bodies run on the block's stack. */
.macro BLOCK_OWN_ESP
        push -20(%ebp)
        mov %esp, -20(%ebp)
.endm

.macro SEH_LEAVE
        lea -32(%ebp), %esp
        pop %edi
        pop %esi
        pop %ebx
        mov -12(%ebp), %ecx
        mov %ecx, %fs:0
        mov %ebp, %esp
        pop %ebp
        ret
.endm

seh_prolog:
        push $frame_handler
        mov %fs:0, %eax
        mov 4(%esp), %edx           /* return address into the function */
        mov 8(%esp), %ecx           /* scope table */
        mov %ebp, 8(%esp)
        lea 8(%esp), %ebp
        movl $-1, -4(%ebp)
        push %eax
        push %ecx
        push $0
        lea -12(%ebp), %eax
        mov %eax, %fs:0
        push %edx
        ret

/* cdecl (exception record, registration record, context record, dispatcher word) -> disposition */
frame_handler:
        push %ebp
        mov %esp, %ebp
        push %ebx
        push %esi
        push %edi
        mov 12(%ebp), %ebx
        mov 8(%ebp), %eax
        testl $6, 4(%eax)
        jnz fh_unwind
        mov 8(%ebx), %esi
fh_search:
        cmp $-1, %esi
        je fh_pass
        mov -4(%ebx), %edi
        lea (%esi,%esi,2), %ecx
        lea (%edi,%ecx,4), %edi
        mov 4(%edi), %eax
        test %eax, %eax
        jz fh_outer
        push 8(%ebp)
        push %ebp
        lea 12(%ebx), %ebp
        call *%eax
        pop %ebp
        add $4, %esp
        test %eax, %eax
        jg fh_handle
        jl fh_continue
fh_outer:
        mov (%edi), %esi
        jmp fh_search
fh_continue:
        xor %eax, %eax
        jmp fh_done
fh_unwind:
        push $-1
        push %ebx
        call local_unwind
        add $8, %esp
fh_pass:
        mov $1, %eax
fh_done:
        pop %edi
        pop %esi
        pop %ebx
        pop %ebp
        ret
fh_handle:
        push $0
        push 8(%ebp)
        push $0
        push %ebx
        call *__zr4_kslot_312       /* RtlUnwind(frame, 0, record, 0) */
        push %esi
        push %ebx
        call local_unwind
        add $8, %esp
        mov (%edi), %eax
        mov %eax, 8(%ebx)
        mov 8(%edi), %eax
        lea 12(%ebx), %ebp
        mov -20(%ebp), %esp
        jmp *%eax

/* cdecl (registration record, level): runs the __finally blocks from the current level out to `level`. */
local_unwind:
        push %ebp
        push %ebx
        push %esi
        push %edi
        mov 20(%esp), %ebx
        mov 24(%esp), %edi
lu_loop:
        mov 8(%ebx), %esi
        cmp $-1, %esi
        je lu_done
        cmp %edi, %esi
        je lu_done
        mov -4(%ebx), %ecx
        lea (%esi,%esi,2), %eax
        lea (%ecx,%eax,4), %ecx
        mov (%ecx), %eax
        mov %eax, 8(%ebx)
        cmpl $0, 4(%ecx)
        jne lu_loop
        mov 8(%ecx), %eax
        lea 12(%ebx), %ebp
        call *%eax
        jmp lu_loop
lu_done:
        pop %edi
        pop %esi
        pop %ebx
        pop %ebp
        ret

/* cdecl (code): raises a continuable exception without parameters. */
raise_code:
        push %ebp
        mov %esp, %ebp
        sub $80, %esp
        mov 8(%ebp), %eax
        mov %eax, (%esp)
        movl $0, 4(%esp)
        movl $0, 8(%esp)
        movl $0, 12(%esp)
        movl $0, 16(%esp)
        push %esp
        call *__zr4_kslot_302       /* RtlRaiseException(record) */
        mov %ebp, %esp
        pop %ebp
        ret

filter_handle:
        mov $1, %eax
        ret
filter_search:
        xor %eax, %eax
        ret
filter_continue:
        mov $-1, %eax
        ret

chain_head:
        mov %fs:0, %eax
        ret

/* __try { raise } __except (1) { return 1 } */
try_caught:
        SEH_ENTER scope_caught
        RAISE_IN_TRY 0, 0xE0000001
        xor %eax, %eax
        jmp 1f
caught_body:
        movl $-1, -4(%ebp)
        mov $1, %eax
1:      SEH_LEAVE

/* __try { __try { raise } __except (0) { return 2 } } __except (1) { return 1 } */
try_nested:
        SEH_ENTER scope_nested
        movl $0, -4(%ebp)
        movl $1, -4(%ebp)
        push $0xE0000002
        call raise_code
        add $4, %esp
        movl $0, -4(%ebp)
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp 1f
nested_inner_body:
        movl $0, -4(%ebp)
        mov $2, %eax
        jmp 1f
nested_outer_body:
        movl $-1, -4(%ebp)
        mov $1, %eax
1:      SEH_LEAVE

/* __try { raise; return 3 } __except (-1) { return 0 } */
try_continue:
        SEH_ENTER scope_continue
        RAISE_IN_TRY 0, 0xE0000003
        mov $3, %eax
        jmp 1f
continue_body:
        movl $-1, -4(%ebp)
        xor %eax, %eax
1:      SEH_LEAVE

/* __try { finally_inner() } __except (1) { return 10 + the times the __finally ran } */
try_finally:
        SEH_ENTER scope_fin_outer
        movl $0, -4(%ebp)
        call finally_inner
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp 1f
fin_outer_body:
        movl $-1, -4(%ebp)
        mov finally_ran, %eax
        add $10, %eax
1:      SEH_LEAVE

/* __try { raise } __finally { ++finally_ran } */
finally_inner:
        SEH_ENTER scope_fin_inner
        RAISE_IN_TRY 0, 0xE0000004
        call fin_block
        SEH_LEAVE
fin_block:
        incl finally_ran
        ret

/* __try { raise } __except (0) { }: nobody takes it. */
try_unhandled:
        SEH_ENTER scope_unhandled
        RAISE_IN_TRY 0, 0xE0000005
        jmp 1f
unhandled_body:
        movl $-1, -4(%ebp)
1:      SEH_LEAVE

/* __try { fp_single() } __except (1) { return the low word of 1.0 / 3 computed here }. fp_single sets
   single precision and restores the caller's control word in a __finally, which the unwind runs before
   the __except body: the body computes at the precision it had before the call. It first reads the
   control word and loads it back, as a _controlfp call does, so the word it reads must be that one too. */
try_fp_control:
        SEH_ENTER scope_fp_outer
        movl $0, -4(%ebp)
        call fp_single
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp 1f
fp_outer_body:
        movl $-1, -4(%ebp)
        fnstcw fp_seen_cw
        fldcw fp_seen_cw
        sub $8, %esp
        fld1
        fidivl fp_three
        fstpl (%esp)
        mov (%esp), %eax
        add $8, %esp
1:      SEH_LEAVE

/* saved = control word; control word = single precision; __try { raise } __finally { control word = saved } */
fp_single:
        SEH_ENTER scope_fp_inner
        fnstcw fp_saved_cw
        fldcw fp_single_cw
        RAISE_IN_TRY 0, 0xE0000006
        call fp_restore
        SEH_LEAVE
fp_restore:
        fldcw fp_saved_cw
        ret

/* __try { } __finally { __try { raise } __except (1) { ++tif_caught } }: returns the word it pushed before
   calling the __finally (0x1100) + tif_caught. The __except body runs on the __finally block's stack (the
   block stores its ESP for it) and the block returns to the function. */
try_in_finally:
        SEH_ENTER scope_tif
        movl $-1, -4(%ebp)
        push $0x1100
        call tif_finally
        pop %eax
        add tif_caught, %eax
        SEH_LEAVE
tif_finally:
        BLOCK_OWN_ESP
        RAISE_IN_TRY 1, 0xE0000007
        jmp 1f
tif_body:
        movl $-1, -4(%ebp)
        incl tif_caught
1:      pop -20(%ebp)
        ret

/* __try { __try { } __finally { __try { raise } __except (0) { } } } __except (1) { return 0x2200 + caught }.
   The __finally's code is split: the inner __except body and the block's return lie after the function's
   own __except body. The raise in the __finally is taken by the outer __except, whose body runs on the
   block's stack and leaves the function. */
lay_split_finally:
        SEH_ENTER scope_split
        movl $0, -4(%ebp)
        movl $1, -4(%ebp)
        movl $0, -4(%ebp)
        call spl_finally
        movl $-1, -4(%ebp)
        xor %eax, %eax
        jmp spl_leave
spl_finally:
        BLOCK_OWN_ESP
        RAISE_IN_TRY 2, 0xE0000021
        jmp spl_back
spl_outer_body:
        movl $-1, -4(%ebp)
        mov $0x2200, %eax
        add spl_caught, %eax
spl_leave:
        SEH_LEAVE
spl_inner_body:
        movl $0, -4(%ebp)
        incl spl_caught
spl_back:
        pop -20(%ebp)
        ret

/* __try { } __finally { __try { raise } __except (1) { ++caught } } (run directly on the way out); then
   an alloca (ESP for the __except bodies moves down); __try { raise } __except (1) { return 0x2300 + caught }.
   The __finally's inner __except body lies after the function's own. */
lay_stale_finally:
        SEH_ENTER scope_stale
        movl $0, -4(%ebp)
        movl $-1, -4(%ebp)
        call stl_finally
        sub $64, %esp
        mov %esp, -20(%ebp)
        RAISE_IN_TRY 1, 0xE0000022
        xor %eax, %eax
        jmp stl_leave
stl_finally:
        BLOCK_OWN_ESP
        RAISE_IN_TRY 2, 0xE0000023
        jmp stl_back
stl_body:
        movl $-1, -4(%ebp)
        mov $0x2300, %eax
        add stl_caught, %eax
stl_leave:
        SEH_LEAVE
stl_inner_body:
        movl $-1, -4(%ebp)
        incl stl_caught
stl_back:
        pop -20(%ebp)
        ret

/* __try { } __finally { __try { raise } __except (1) { ++caught } } run on the way out; returns 0x2900 +
   caught. The __finally's __except body lies before the block and jumps back into it. */
lay_body_before_finally:
        SEH_ENTER scope_bbf
        movl $0, -4(%ebp)
        movl $-1, -4(%ebp)
        push $0x2900
        call bbf_finally
        pop %eax
        add bbf_caught, %eax
        SEH_LEAVE
bbf_body:
        movl $-1, -4(%ebp)
        incl bbf_caught
        jmp bbf_back
bbf_finally:
        BLOCK_OWN_ESP
        movl $1, -4(%ebp)
        push $0xE000002A
        call raise_code
bbf_back:
        pop -20(%ebp)
        ret

/* The control word the last try_fp_control __except body read. */
fp_seen_control:
        movzwl fp_seen_cw, %eax
        ret

        .data
        .p2align 2
scope_caught:    .long -1, filter_handle, caught_body
scope_nested:    .long -1, filter_handle, nested_outer_body
                 .long 0, filter_search, nested_inner_body
scope_continue:  .long -1, filter_continue, continue_body
scope_fin_outer: .long -1, filter_handle, fin_outer_body
scope_fin_inner: .long -1, 0, fin_block
scope_unhandled: .long -1, filter_search, unhandled_body
finally_ran:     .long 0
scope_tif:       .long -1, 0, tif_finally
                 .long -1, filter_handle, tif_body
tif_caught:      .long 0
scope_fp_outer:  .long -1, filter_handle, fp_outer_body
scope_fp_inner:  .long -1, 0, fp_restore
fp_three:        .long 3
fp_saved_cw:     .short 0
fp_seen_cw:      .short 0
fp_single_cw:    .short 0x007F
scope_bbf:       .long -1, 0, bbf_finally
                 .long -1, filter_handle, bbf_body
bbf_caught:      .long 0
scope_split:     .long -1, filter_handle, spl_outer_body
                 .long 0, 0, spl_finally
                 .long 0, filter_search, spl_inner_body
spl_caught:      .long 0
scope_stale:     .long -1, 0, stl_finally
                 .long -1, filter_handle, stl_body
                 .long -1, filter_handle, stl_inner_body
stl_caught:      .long 0
