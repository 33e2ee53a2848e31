        .set rec_n, 0
        .macro REC val
        movl \val, loc_record + rec_n
        .set rec_n, rec_n + 4
        .endm
        .macro SECTION n
        REC $(0x10CA0000 + \n)
        .endm
        .macro REC_FLAGS
        pushfl
        andl $0x8D5, (%esp)
        popl loc_record + rec_n
        .set rec_n, rec_n + 4
        .endm

        .text
        .globl guest_entry
guest_entry:
        call loc_run
1:      jmp 1b

nothing:
        ret

/* Violates the convention: writes EBX and ESI, leaves EDI and EBP. */
        .globl bad_bs
bad_bs:
        call nothing
        add $3, %ebx
        lea 7(%esi), %esi
        mov $0x1111, %eax
        ret

/* Writes EBP through a nested call. */
        .globl bad_nested
bad_nested:
        push %edi
        call bad_ebp
        pop %edi
        ret
bad_ebp:
        inc %ebp
        xor $0x5a, %edi
        ret

/* CF = (a < b) unsigned, ZF = (a == b); flags live out (profile). Not a leaf. */
        .globl lt_cf
lt_cf:
        call nothing
        mov 4(%esp), %eax
        cmp 8(%esp), %eax
        ret

/* CF from paths: stc or clc by sign of argument, through a label. */
        .globl sign_cf
sign_cf:
        call nothing
        mov 4(%esp), %eax
        test %eax, %eax
        js 1f
        clc
        jmp 2f
1:      stc
2:      mov $0, %eax
        ret

/* Flags from a compare, then a loop that keeps them (LOOP changes no flag) with a safepoint. */
        .globl cmp_then_loop
cmp_then_loop:
        call nothing
        mov 4(%esp), %eax
        cmp 8(%esp), %eax
        mov $5, %ecx
        mov $0, %edx
1:      lea 3(%edx), %edx
        loop 1b
        mov %edx, %eax
        ret

/* Jumps on to lt_cf: the flags come from there. */
        .globl lt_tail
lt_tail:
        call nothing
        jmp lt_cf

/* Switch through a table in writable data. */
        .globl sw
sw:
        mov 4(%esp), %eax
        cmp $3, %eax
        ja 9f
        jmp *sw_table(,%eax,4)
5:      mov $0x50, %eax
        ret
6:      mov $0x60, %eax
        ret
7:      mov $0x70, %eax
        ret
8:      mov $0x80, %eax
        ret
9:      mov $0x90, %eax
        ret
        .globl sw_other
sw_other:
        mov $0x77, %eax
        ret


/* Leaves DF set (a convention violation the caller's string move must see). */
        .globl sets_df
sets_df:
        call nothing
        std
        ret

/* ESI += 1 through a kept-looking save that another path undoes. */
        .globl cond_restore
cond_restore:
        push %esi
        test %eax, %eax
        jz 1f
        mov $0x3333, %esi
        add $4, %esp
        ret
1:      pop %esi
        ret

/* An unsigned bound, then the sign of a difference: EAX = (a <= 0x667B425D && a < 0x58D21526) ? (b < a) : a,
   with ECX ^= EBP when a <= 0x667B425D; EAX is left pushed. */
        .macro BOUND_THEN_SIGN
        cmp $0x667B425D, %eax
        ja 2f
        cmp $0x58D21526, %eax
        jns 1f
        cmp %eax, %edi
        setc %al
        movzbl %al, %eax
1:      xor %ebp, %ecx
2:      push %eax
        .endm

        .globl bound_then_sign
bound_then_sign:
        push %ebx
        BOUND_THEN_SIGN
        cmp %edi, %edi
        pop %eax
        pop %ebx
        ret

/* The same checks where the update the signed branch skips is dead (ECX is written before the return). */
        .globl bound_then_sign_short
bound_then_sign_short:
        BOUND_THEN_SIGN
        lea 3(%edi), %ecx
        cmp %edi, %edi
        pop %eax
        ret

/* Stores through a pointer that is the saved EBX on one path (EAX = 0) and a data word on the other. */
        .globl join_alias
join_alias:
        call nothing
        push %ebx
        mov $alias_word, %edx
        test %eax, %eax
        jnz 1f
        mov %esp, %edx
1:      movl $0x5555, (%edx)
        mov $0x4444, %ebx
        pop %ebx
        ret

/* The same with the pointer pushed and popped back: the word on the stack is the saved EBX's address on
   one path only. */
        .globl join_alias_slot
join_alias_slot:
        call nothing
        push %ebx
        test %eax, %eax
        jnz 1f
        push %esp
        jmp 2f
1:      push $alias_word
2:      pop %edx
        movl $0x5555, (%edx)
        mov $0x4444, %ebx
        pop %ebx
        ret

/* MASKMOVQ through EDI over the low bytes of the saved EBX. */
        .globl mask_save
mask_save:
        call nothing
        push %ebx
        push %edi
        lea 4(%esp), %edi
        movq mask_data, %mm0
        movq mask_bits, %mm1
        maskmovq %mm1, %mm0
        emms
        pop %edi
        pop %ebx
        ret

/* Pointers to the saved EBX made by instructions the stack tracking does not model (ECX is 0). */
        .globl index_alias
index_alias:
        call nothing
        push %ebx
        lea (%esp,%ecx,1), %edx
        movl $0x5555, (%edx)
        mov $0x4444, %ebx
        pop %ebx
        ret

        .globl sum_alias
sum_alias:
        call nothing
        push %ebx
        mov %esp, %edx
        add %ecx, %edx
        movl $0x6666, (%edx)
        mov $0x4444, %ebx
        pop %ebx
        ret

/* A pointer to the saved EBX kept in memory and loaded back: a local of the frame, a data word. */
        .globl local_alias
local_alias:
        call nothing
        push %ebx
        sub $8, %esp
        lea 8(%esp), %eax
        mov %eax, 4(%esp)
        mov $0, %eax
        mov 4(%esp), %ecx
        movl $0x5555, (%ecx)
        add $8, %esp
        mov $0x4444, %ebx
        pop %ebx
        ret

        .globl local_add_alias
local_add_alias:
        call nothing
        push %ebx
        sub $8, %esp
        lea 4(%esp), %eax
        mov %eax, 4(%esp)
        addl $4, 4(%esp)
        mov $0, %eax
        mov 4(%esp), %ecx
        movl $0x7777, (%ecx)
        add $8, %esp
        mov $0x4444, %ebx
        pop %ebx
        ret

        .globl global_alias
global_alias:
        call nothing
        push %ebx
        mov %esp, alias_word
        mov alias_word, %ecx
        movl $0x6666, (%ecx)
        mov $0x4444, %ebx
        pop %ebx
        ret

/* A callee whose stores the analysis cannot place (a string store) returns while the caller keeps a pointer
   to the word where it then saves EBX: the pointer is still in its stack slot after the call. */
wild_store:
        call nothing
        push %edi
        mov $dst_bytes, %edi
        mov $0, %eax
        stosb
        pop %edi
        ret

        .globl call_alias
call_alias:
        call nothing
        sub $4, %esp
        lea -4(%esp), %eax
        mov %eax, (%esp)
        call wild_store
        push %ebx
        mov 4(%esp), %ecx
        movl $0x5555, (%ecx)
        mov $0x4444, %ebx
        pop %ebx
        add $4, %esp
        ret

/* The pointer to the saved EBX copied from its stack slot by PUSH m32 and popped into a register. */
        .globl push_alias
push_alias:
        call nothing
        push %ebx
        sub $4, %esp
        lea 4(%esp), %eax
        mov %eax, (%esp)
        mov $0, %eax
        pushl (%esp)
        pop %ecx
        movl $0x5555, (%ecx)
        add $4, %esp
        mov $0x4444, %ebx
        pop %ebx
        ret

/* The caller hands its stack pointer to a callee in ECX and the callee keeps it in memory: loaded back after
   the call, it is the address of the saved EBX. */
stash_ecx:
        call nothing
        mov %ecx, alias_word
        ret

        .globl callee_alias
callee_alias:
        call nothing
        push %ebx
        mov %esp, %ecx
        call stash_ecx
        mov alias_word, %edx
        movl $0x7777, (%edx)
        mov $0x4444, %ebx
        pop %ebx
        ret

        .globl loc_run
loc_run:
        push %ebx
        push %esi
        push %edi
        push %ebp

        SECTION 1
        mov $0x100, %ebx
        mov $0x200, %esi
        mov $0x300, %edi
        mov $0x400, %ebp
        mov $4, %ecx
1:      push %ecx
        mov $bad_bs, %edx
        call *%edx
        pop %ecx
        add %ebx, %edi
        add %esi, %ebp
        dec %ecx
        jnz 1b
        REC %ebx
        REC %esi
        REC %edi
        REC %ebp
        REC %eax

        SECTION 2
        mov $0x100, %ebx
        mov $0x200, %esi
        mov $0x300, %edi
        mov $0x400, %ebp
        mov $4, %ecx
1:      push %ecx
        call bad_bs
        call bad_nested
        pop %ecx
        add %ebx, %edi
        add %esi, %ebp
        dec %ecx
        jnz 1b
        REC %ebx
        REC %esi
        REC %edi
        REC %ebp

        SECTION 3
        .irp a, 1, 2, 5, 0x80000000
        .irp b, 2, 1, 5, 0x80000000
        push $\b
        push $\a
        call lt_cf
        REC_FLAGS
        setc %al
        setz %ah
        movzwl %ax, %eax
        REC %eax
        call lt_cf
        jc 11f
        REC $0
        jmp 12f
11:     REC $1
12:     call lt_tail
        REC_FLAGS
        call cmp_then_loop
        REC_FLAGS
        REC %eax
        add $8, %esp
        .endr
        .endr

        SECTION 4
        .irp a, 1, -1, 0
        push $\a
        call sign_cf
        mov $0, %eax
        adc $0, %eax
        REC %eax
        add $4, %esp
        .endr

        SECTION 5
        .irp i, 0, 1, 2, 3, 4
        push $\i
        call sw
        REC %eax
        add $4, %esp
        .endr
        movl $sw_other, sw_table + 8
        .irp i, 0, 1, 2, 3, 4
        push $\i
        call sw
        REC %eax
        add $4, %esp
        .endr


        SECTION 6
        mov $3, %ecx
        mov $0, %ebx
1:      cmp $2, %ecx
        pushfl
        mov $lt_cf, %edx
        push %ecx
        push %ecx
        call *%edx
        add $8, %esp
        popfl
        adc $0, %ebx
        lahf
        push %eax
        push $1
        push $1
        call lt_cf
        add $8, %esp
        pop %eax
        sahf
        adc $0, %ebx
        dec %ecx
        jnz 1b
        REC %ebx

        SECTION 7
        push %esi
        push %edi
        call sets_df
        mov $src_bytes + 3, %esi
        mov $dst_bytes + 3, %edi
        mov $4, %ecx
        rep movsb
        cld
        pop %edi
        pop %esi
        mov dst_bytes, %eax
        REC %eax

        SECTION 8
        mov $0x1111, %esi
        mov $1, %eax
        call cond_restore
        REC %esi
        mov $0x1111, %esi
        mov $0, %eax
        call cond_restore
        REC %esi
        mov $0x2222, %esi
        mov $7, %ecx
1:      mov %ecx, %eax
        and $1, %eax
        call cond_restore
        add %esi, %edi
        dec %ecx
        jnz 1b
        REC %esi
        REC %edi

        SECTION 9
        .irp f, bound_then_sign, bound_then_sign_short
        .irp a, 0x1011, 0x58D21525, 0x58D21526, 0x667B425D, 0x667B425E, 0x90000000
        mov $0x6011, %edi
        mov $\a, %eax
        call \f
        REC %eax
        .endr
        .endr

        SECTION 10
        .irp f, join_alias, join_alias_slot
        .irp a, 0, 1
        mov $0x1234, %ebx
        mov $\a, %eax
        call \f
        REC %ebx
        .endr
        .endr

        SECTION 11
        mov $0x1234, %ebx
        call mask_save
        REC %ebx

        SECTION 12
        .irp f, index_alias, sum_alias
        mov $0x1234, %ebx
        mov $0, %ecx
        call \f
        REC %ebx
        .endr

        SECTION 13
        .irp f, local_alias, local_add_alias, global_alias, call_alias, push_alias, callee_alias
        mov $0x1234, %ebx
        call \f
        REC %ebx
        .endr

        REC $0x600df00d
        pop %ebp
        pop %edi
        pop %esi
        pop %ebx
        ret

        .data
        .align 4
sw_table:
        .long 5b, 6b, 7b, 8b
src_bytes:
        .byte 1, 2, 3, 4
dst_bytes:
        .long 0
alias_word:
        .long 0
mask_data:
        .long 0x66666666, 0x77777777
mask_bits:
        .long 0x80800080, 0
        .globl loc_record
loc_record:
        .fill rec_n/4, 4, 0
        .globl loc_record_end
loc_record_end:
