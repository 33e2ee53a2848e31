/* Function bodies that share code: tails, jumps into the middle of other functions, entries inside other
   functions' straight-line code, branches into the middle of prefixed instructions, loops whose header is
   the entry, conditional tail calls, jumps back into the caller's body, and functions around jump tables. */
        .set rec_n, 0
        .macro REC val
        movl \val, bod_record + rec_n
        .set rec_n, rec_n + 4
        .endm
        .macro SECTION n
        REC $(0xB0D00000 + \n)
        .endm

        .text
        .globl guest_entry
guest_entry:
        call bod_run
1:      jmp 1b

nothing:
        ret

/* Shared tail: tail_a jumps into tail_b's body, which tail_b reaches by falling through. */
        .globl tail_a
tail_a: mov $1, %eax
        jmp 1f
        .globl tail_b
tail_b: mov $2, %eax
1:      lea 10(%eax,%eax,2), %eax
        add %ecx, %eax
        ret

/* Entry inside another function's straight-line code. */
        .globl run_first
run_first:
        add $1, %eax
        shl $4, %edx
        .globl run_second
run_second:
        add $2, %eax
        add %edx, %eax
        shl $1, %eax
        ret

/* A branch into the middle of a prefixed instruction: 66 B8 34 12 is MOV AX, 1234h; from its second
   byte, B8 34 12 90 90 is MOV EAX, 90901234h. */
        .globl pfx_mov
pfx_mov:
        mov $0x55555555, %eax
        test %ecx, %ecx
        jz 1f + 1
1:      .byte 0x66, 0xB8, 0x34, 0x12
        nop
        nop
        ret

/* The same with a REP prefix: F3 A4 copies ECX bytes, A4 one byte. */
        .globl pfx_rep
pfx_rep:
        push %esi
        push %edi
        mov $bod_src, %esi
        mov $bod_dst, %edi
        movl $0, bod_dst
        test %edx, %edx
        jz 1f + 1
1:      rep movsb
        mov bod_dst, %eax
        pop %edi
        pop %esi
        ret

/* A LOCK prefix skipped: both add. */
        .globl pfx_lock
pfx_lock:
        mov $bod_word, %ecx
        movl $5, (%ecx)
        test %edx, %edx
        jz 1f + 1
1:      lock addl $7, (%ecx)
        mov (%ecx), %eax
        ret

/* Loops whose header is the entry: a leaf (copied into callers), a non-leaf, and one through JMP. */
        .globl entry_loop
entry_loop:
        add %ecx, %eax
        dec %ecx
        jnz entry_loop
        ret

        .globl entry_loop_call
entry_loop_call:
        add %ecx, %eax
        call nothing
        dec %ecx
        jnz entry_loop_call
        ret

        .globl entry_loop_jmp
entry_loop_jmp:
        dec %ecx
        js 1f
        lea 1(%eax,%ecx,2), %eax
        jmp entry_loop_jmp
1:      ret

/* Flags of the last round read after the loop. */
        .globl entry_loop_adc
entry_loop_adc:
        add %edx, %eax
        dec %ecx
        jnz entry_loop_adc
        adc $0, %eax
        ret

/* An entry in the middle of another's loop body. */
        .globl loop_outer
loop_outer:
        mov $3, %ecx
1:      add %ecx, %eax
        .globl loop_inner
loop_inner:
        imul $3, %eax
        dec %ecx
        jnz 1b
        ret

/* Conditional tail calls: a JZ to another function's entry (a plain one and a looping one). */
        .globl cond_tail
cond_tail:
        test %edx, %edx
        jz tail_b
        mov $7, %eax
        ret

        .globl cond_tail_loop
cond_tail_loop:
        test %edx, %edx
        jnz entry_loop_call
        mov $9, %eax
        ret

/* A callee that ends in a jump back into its caller's body (the caller's epilogue). */
        .globl back_caller
back_caller:
        push %ebx
        mov $0x40, %ebx
        test %edx, %edx
        jz 1f
        call back_callee
        add $100, %eax
1:      add %ebx, %eax
        pop %ebx
        ret
        .globl back_callee
back_callee:
        push %ebx
        mov $5, %eax
        mov $0x1000, %ebx
        jmp 1b

/* Switches in .text: a function placed right after the table, and a default that calls a function
   that never returns, with the table right after the call. */
        .globl sw_text
sw_text:
        cmp $2, %ecx
        ja 9f
        jmp *2f(,%ecx,4)
5:      mov $0x50, %eax
        ret
6:      mov $0x60, %eax
        ret
7:      mov $0x70, %eax
        ret
9:      mov $0x90, %eax
        ret
        .p2align 2
2:      .long 5b, 6b, 7b
        .globl after_table
after_table:
        lea 0x1234(%ecx), %eax
        ret

        .globl sw_noreturn
sw_noreturn:
        cmp $2, %ecx
        ja 9f
        jmp *2f(,%ecx,4)
5:      mov $0x51, %eax
        ret
6:      mov $0x61, %eax
        ret
7:      mov $0x71, %eax
        ret
9:      call never_returns
        .p2align 2
2:      .long 5b, 6b, 7b
        .globl after_table2
after_table2:
        lea 0x4321(%ecx), %eax
        ret

never_returns:
        jmp never_returns

/* The bound is tested at the bottom, where the call that never returns runs on into the table: the walk
   reaches the table's first word before the jump that reads it. The first case's address starts with
   F4 (HLT), so the table's words are no plausible code. */
        .globl sw_rot
sw_rot:
        jmp 3f
1:      jmp *2f(,%ecx,4)
        .p2align 8, 0xCC
        .fill 0xF4, 1, 0xCC
sw_rot_0:
        mov $0x56, %eax
        ret
sw_rot_1:
        mov $0x66, %eax
        ret
sw_rot_2:
        mov $0x76, %eax
        ret
3:      cmp $2, %ecx
        jbe 1b
        call never_returns
        .p2align 2
2:      .long sw_rot_0, sw_rot_1, sw_rot_2

/* Bounded switch forms: JAE, a compare of AL, a bound through a register copy, and the two-level form
   loading the slot into CL after clearing ECX before the bound. The tables follow each other. */
        .globl sw_jae
sw_jae:
        cmp $3, %ecx
        jae 9f
        jmp *sw_jae_table(,%ecx,4)
sw_jae_0: mov $0x52, %eax
        ret
sw_jae_1: mov $0x62, %eax
        ret
sw_jae_2: mov $0x72, %eax
        ret
9:      mov $0x92, %eax
        ret

        .globl sw_al
sw_al:
        movzbl %cl, %eax
        cmp $2, %al
        ja 9f
        jmp *sw_al_table(,%eax,4)
sw_al_0: mov $0x53, %eax
        ret
sw_al_1: mov $0x63, %eax
        ret
sw_al_2: mov $0x73, %eax
        ret
9:      mov $0x93, %eax
        ret

        .globl sw_copy
sw_copy:
        cmp $2, %ecx
        mov %ecx, %eax
        ja 9f
        jmp *sw_copy_table(,%eax,4)
sw_copy_0: mov $0x54, %eax
        ret
sw_copy_1: mov $0x64, %eax
        ret
sw_copy_2: mov $0x74, %eax
        ret
9:      mov $0x94, %eax
        ret

        .globl sw_two
sw_two:
        mov %ecx, %eax
        xor %ecx, %ecx
        cmp $4, %eax
        ja 9f
        mov sw_two_bytes(%eax), %cl
        jmp *sw_two_table(,%ecx,4)
sw_two_0: mov $0x55, %eax
        ret
sw_two_1: mov $0x65, %eax
        ret
9:      mov $0x95, %eax
        ret

/* A switch on a masked value (x & 3), which needs no bounds check, in a function that pops its argument.
   The table follows the last case's RET 4 directly: that instruction and the byte before it make the word
   0x0004C200, a code address once the code reaches that far (bod_code_end), as a game's does. */
        .p2align 4, 0xCC
        .globl sw_mask
sw_mask:
        mov 4(%esp), %ecx
        and $3, %ecx
        xor %eax, %eax
        jmp *sw_mask_table(,%ecx,4)
sw_mask_0: mov $0x58, %eax
        ret $4
sw_mask_1: mov $0x68, %eax
        ret $4
sw_mask_2: mov $0x78, %eax
        ret $4
sw_mask_3: mov $0x88, %eax
        ret $4
sw_mask_table:
        .long sw_mask_0, sw_mask_1, sw_mask_2, sw_mask_3
        .p2align 4, 0xCC

/* x87 code shared the same ways: a jump into the middle of another function, code below the entry, a loop
   whose header is the entry (EAX = ECX * 2^k as an integer through the x87 stack). */
        .globl x87_low
x87_low:
        fildl bod_two
1:      fimull bod_three
        fistpl bod_out
        mov bod_out, %eax
        ret
        .globl x87_high
x87_high:
        movl %ecx, bod_out
        fildl bod_out
        jmp 1b

        .globl x87_mid_a
x87_mid_a:
        movl %ecx, bod_out
        fildl bod_out
        jmp 1f
        .globl x87_mid_b
x87_mid_b:
        fld1
1:      fadd %st(0), %st(0)
        fistpl bod_out
        mov bod_out, %eax
        ret

        .globl x87_entry_loop
x87_entry_loop:
        fildl bod_two
        fimull bod_out
        fistpl bod_out
        dec %ecx
        jnz x87_entry_loop
        mov bod_out, %eax
        ret

/* A conditional branch whose fall-through is the next function's entry, and a call whose return
   address is another function's entry. */
        .globl fall_cond
fall_cond:
        add $3, %eax
        test %edx, %edx
        jnz 1f
        .globl fall_next
fall_next:
        shl $2, %eax
1:      add $1, %eax
        ret

        .globl call_into
call_into:
        mov $7, %edx
        call add_edx
        .globl call_into_next
call_into_next:
        add %eax, %eax
        ret
add_edx:
        add %edx, %eax
        ret

        .globl bod_run
bod_run:
        push %ebx
        push %esi
        push %edi
        push %ebp

        SECTION 1
        .irp c, 0, 5
        mov $\c, %ecx
        call tail_a
        REC %eax
        call tail_b
        REC %eax
        .endr

        SECTION 2
        mov $3, %eax
        mov $5, %edx
        call run_first
        REC %eax
        REC %edx
        mov $3, %eax
        mov $5, %edx
        call run_second
        REC %eax

        SECTION 3
        .irp c, 0, 1
        mov $\c, %ecx
        call pfx_mov
        REC %eax
        mov $3, %ecx
        mov $\c, %edx
        call pfx_rep
        REC %eax
        REC %ecx
        mov $\c, %edx
        call pfx_lock
        REC %eax
        .endr

        SECTION 4
        .irp f, entry_loop, entry_loop_call, entry_loop_jmp
        mov $0x10, %eax
        mov $6, %ecx
        call \f
        REC %eax
        REC %ecx
        .endr
        mov $0xFFFFFFF0, %eax
        mov $0x7FFFFFFF, %edx
        mov $5, %ecx
        call entry_loop_adc
        REC %eax
        mov $1, %eax
        call loop_outer
        REC %eax
        mov $1, %eax
        mov $2, %ecx
        call loop_inner
        REC %eax

        SECTION 5
        .irp d, 0, 1
        mov $3, %ecx
        mov $\d, %edx
        call cond_tail
        REC %eax
        mov $4, %ecx
        mov $0, %eax
        mov $\d, %edx
        call cond_tail_loop
        REC %eax
        REC %ecx
        .endr

        SECTION 6
        .irp d, 0, 1
        mov $0x777, %ebx
        mov $0, %eax
        mov $\d, %edx
        call back_caller
        REC %eax
        REC %ebx
        .endr

        SECTION 7
        .irp c, 0, 1, 2, 3
        mov $\c, %ecx
        call sw_text
        REC %eax
        mov $\c, %ecx
        call *bod_pointers
        REC %eax
        .endr
        .irp c, 0, 1, 2
        mov $\c, %ecx
        mov bod_pointers + 4, %eax
        call *%eax
        REC %eax
        mov $\c, %ecx
        call *bod_pointers + 8
        REC %eax
        .endr

        .irp c, 0, 1, 2
        mov $\c, %ecx
        call *bod_pointers + 12
        REC %eax
        .endr

        SECTION 8
        .irp c, 0, 1, 2, 3, 4, 0x100
        mov $\c, %ecx
        call sw_jae
        REC %eax
        mov $\c, %ecx
        call sw_al
        REC %eax
        mov $\c, %ecx
        call sw_copy
        REC %eax
        mov $\c, %ecx
        call sw_two
        REC %eax
        .endr

        SECTION 9
        .irp c, 1, 5
        mov $\c, %ecx
        call x87_high
        REC %eax
        mov $\c, %ecx
        call x87_mid_a
        REC %eax
        movl $\c, bod_out
        mov $3, %ecx
        call x87_entry_loop
        REC %eax
        .endr
        call x87_low
        REC %eax
        call x87_mid_b
        REC %eax

        SECTION 10
        .irp d, 0, 1
        mov $1, %eax
        mov $\d, %edx
        call fall_cond
        REC %eax
        mov $1, %eax
        call fall_next
        REC %eax
        mov $1, %eax
        call call_into
        REC %eax
        REC %edx
        mov $1, %eax
        call call_into_next
        REC %eax
        .endr

        SECTION 11
        .irp v, 0, 1, 2, 3, 6, 0xFFFFFFFF
        push $\v
        call sw_mask
        REC %eax
        .endr

        REC $0x600df00d
        pop %ebp
        pop %edi
        pop %esi
        pop %ebx
        ret

/* The code runs on past 0x4C200 (see sw_mask). */
        .fill 0x40000, 1, 0xCC
bod_code_end:

        .data
        .align 4
bod_pointers:
        .long after_table, sw_noreturn, after_table2, sw_rot
bod_src:
        .byte 0x11, 0x22, 0x33, 0x44
bod_dst:
        .long 0
bod_word:
        .long 0
bod_two:
        .long 2
bod_three:
        .long 3
bod_out:
        .long 0
sw_jae_table:
        .long sw_jae_0, sw_jae_1, sw_jae_2
sw_al_table:
        .long sw_al_0, sw_al_1, sw_al_2
sw_copy_table:
        .long sw_copy_0, sw_copy_1, sw_copy_2
sw_two_table:
        .long sw_two_0, sw_two_1
sw_two_bytes:
        .byte 0, 1, 1, 0, 1, 0, 0, 0
        .globl bod_record
bod_record:
        .fill rec_n/4, 4, 0
        .globl bod_record_end
bod_record_end:
