/* Small leaf functions, which the lifter copies into their callers, and callers that look at everything
   such a function leaves: leaf_run calls each one and writes what it sees (registers, flags, branch
   outcomes, stack words) into leaf_record, one 32-bit word after the other. Every recorded value is
   independent of where the program was linked, so the lifted program's record can be compared word for
   word with the record of the same code run as a 32-bit Linux program (leaf_linux.S). Each section starts
   with a marker word (0x1EAF0000 + n).
   leaf_fault and leaf_redirect are run on their own: a divide error inside a copied callee, and a callee
   that replaces its return address. */

        .set rec_n, 0
/* Appends a register or an immediate to the record; changes no register and no flag. */
        .macro REC val
        movl \val, leaf_record + rec_n
        .set rec_n, rec_n + 4
        .endm

        .macro SECTION n
        REC $(0x1EAF0000 + \n)
        .endm

/* The arithmetic flags (CF PF AF ZF SF OF) as PUSHFD shows them; changes no other register. */
        .macro REC_FLAGS
        pushfl
        andl $0x8D5, (%esp)
        popl leaf_record + rec_n
        .set rec_n, rec_n + 4
        .endm

        .text

/* Called once so that discovery finds the functions run by the test. */
        .globl guest_entry
guest_entry:
        call leaf_run
        push $0
        push $5
        call leaf_fault
        call leaf_redirect
1:      jmp 1b

/* ---- the leaf functions ---- */

/* stdcall: a + b, pops its two arguments. */
sum2:
        mov 4(%esp), %eax
        add 8(%esp), %eax
        ret $8

/* Compares its two arguments and leaves the flags of a - b for the caller. */
compare2:
        mov 4(%esp), %eax
        cmp 8(%esp), %eax
        ret

/* a + b with the flags of that addition left for the caller (CF, OF, ZF, SF, PF, AF). */
add2:
        mov 4(%esp), %eax
        add 8(%esp), %eax
        ret

/* 1 + 2 + ... + n by a loop (n >= 1). */
sum_to:
        mov 4(%esp), %ecx
        xor %eax, %eax
1:      add %ecx, %eax
        dec %ecx
        jnz 1b
        ret

/* Takes its return address off the stack and puts it back through a register. */
repush:
        pop %ecx
        mov $0x5151, %eax
        push %ecx
        ret

/* Its own return address, read from the stack, in EAX. */
own_return:
        mov (%esp), %eax
        ret

/* Adds 1 to its argument's stack slot (the caller sees it) and saves/restores EBX around a change. */
bump:
        push %ebx
        mov $0x77, %ebx
        incl 8(%esp)
        pop %ebx
        ret

/* 64 by 32 long division (hi, lo, d): quotient EDX:EAX, remainder ECX. */
long_div:
        push %ebx
        push %esi
        mov 12(%esp), %eax
        mov 16(%esp), %ebx
        mov 20(%esp), %ecx
        xor %edx, %edx
        div %ecx
        mov %eax, %esi
        mov %ebx, %eax
        div %ecx
        mov %edx, %ecx
        mov %esi, %edx
        pop %esi
        pop %ebx
        ret

/* a / b in EAX; a zero divisor faults at div_at. */
div32:
        mov 4(%esp), %eax
        xor %edx, %edx
        .globl div_at
div_at:
        divl 8(%esp)
        ret

/* Replaces its return address with redirect_target and returns. */
redirect:
        movl $redirect_target, (%esp)
        ret

/* ---- the callers ---- */

        .globl leaf_run
leaf_run:
        push %ebx
        push %esi
        push %edi
        push %ebp

/* 1. RET 8 pops the return address and both arguments. */
        SECTION 1
        mov %esp, %esi
        push $0x1000
        push $0x234
        call sum2
        REC %eax
        sub %esp, %esi
        REC %esi

/* 2. The caller branches on the flags the callee left: JC, JZ, JL, JA right after the call. */
        SECTION 2
        .irp a, 1, 2, 5, 0x80000000
        .irp b, 2, 1, 5, 0x80000000
        push $\b
        push $\a
        call compare2
        jc 11f
        REC $0
        jmp 12f
11:     REC $1
12:     push $\b
        push $\a
        call compare2
        jz 13f
        REC $0
        jmp 14f
13:     REC $1
14:     push $\b
        push $\a
        call compare2
        jl 15f
        REC $0
        jmp 16f
15:     REC $1
16:     push $\b
        push $\a
        call compare2
        ja 17f
        REC $0
        jmp 18f
17:     REC $1
18:     add $32, %esp
        .endr
        .endr

/* 3. The flag image and SETcc/ADC after an addition done by the callee. */
        SECTION 3
        .irp a, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x0F
        .irp b, 1, 0x80000000, 0x0F
        push $\b
        push $\a
        call add2
        REC_FLAGS
        REC %eax
        push $\b
        push $\a
        call add2
        seto %al
        setc %ah
        movzbl %al, %ecx
        movzbl %ah, %edx
        REC %ecx
        REC %edx
        push $\b
        push $\a
        call add2
        mov $0, %eax
        adc $0, %eax
        REC %eax
        add $24, %esp
        .endr
        .endr

/* 4. A loop in the callee. */
        SECTION 4
        .irp n, 1, 2, 10, 1000
        push $\n
        call sum_to
        add $4, %esp
        REC %eax
        REC %ecx
        .endr

/* 5. Return addresses: put back through a register, and read by the callee itself. */
        SECTION 5
        mov %esp, %esi
        call repush
after_repush:
        REC %eax
        sub %esp, %esi
        REC %esi
        call own_return
after_own:
        sub $after_own, %eax
        REC %eax

/* 6. The callee writes its argument's slot and keeps EBX around its own change. */
        SECTION 6
        mov $0x1234, %ebx
        push $41
        call bump
        pop %eax
        REC %eax
        REC %ebx

/* 7. Long division in the callee (one host division), twice in one caller. */
        SECTION 7
        push $7
        push $5
        push $0
        call long_div
        REC %eax
        REC %edx
        REC %ecx
        add $12, %esp
        push $0x10000
        push $0x9ABCDEF0
        push $0x12345678
        call long_div
        REC %eax
        REC %edx
        REC %ecx
        add $12, %esp
        push $3
        push $100
        call div32
        REC %eax
        REC %edx
        add $8, %esp

        REC $0x600DF00D
        pop %ebp
        pop %edi
        pop %esi
        pop %ebx
        ret

/* A divide error inside the copied div32: leaf_fault(a, b) with b = 0. */
        .globl leaf_fault
leaf_fault:
        push 8(%esp)
        push 8(%esp)
        call div32
        .globl leaf_fault_return
leaf_fault_return:
        add $8, %esp
        ret $8

/* The callee's RET reads another address than its call's; EAX is 1 when the code after the call runs. */
        .globl leaf_redirect
leaf_redirect:
        xor %eax, %eax
        call redirect
        .globl leaf_redirect_return
leaf_redirect_return:
        mov $1, %eax
        ret
        .globl redirect_target
redirect_target:
        mov $2, %eax
        ret

        .bss
        .p2align 2
        .globl leaf_record, leaf_record_end
leaf_record:
        .space rec_n
leaf_record_end:
        .section .note.GNU-stack,"",@progbits
