/* Loops that keep x87 registers across their back edge, for lifted code that keeps the register stack in
   locals from one pass to the next: the loop's exits, its calls and its faults must all see the exact
   stack. Each function is f(buf, n, k): buf a scratch area (dword 0 for integer loads, qword 8 for a
   result, 16-byte records from 16 on), n passes, k a parameter; it leaves values on the x87 stack for its
   caller to see. Assembled as the 32-bit guest (cdecl) and, unchanged but for the prologues, as 64-bit
   code the test runs on the processor as the reference (x87_native). */

#ifdef __x86_64__
#define PB %rbx
#define PD %rdi
        .macro ENTER_F
        push %rbx
        mov %rdi, %rbx
        mov %esi, %ecx
        lea 16(%rbx), %rdi
        .endm
        .macro LEAVE_F
        pop %rbx
        ret
        .endm
#else
#define PB %ebx
#define PD %edi
        .macro ENTER_F
        push %ebx
        push %edi
        mov 12(%esp), %ebx
        mov 16(%esp), %ecx
        mov 20(%esp), %edx
        lea 16(%ebx), %edi
        .endm
        .macro LEAVE_F
        pop %edi
        pop %ebx
        ret
        .endm
#endif

        .text

/* s = sum of 1/(i+k+1) over n passes, kept in ST(0) across the back edge; each pass records s (80 bits).
   Returns with s in ST(0). */
        .globl x87_sum
x87_sum:
        ENTER_F
        xor %eax, %eax
        fldz
        test %ecx, %ecx
        jz 2f
1:      mov %eax, (PB)
        add %edx, (PB)
        addl $1, (PB)
        fld1
        fidivl (PB)
        faddp %st, %st(1)
        fld %st(0)
        fstpt (PD)
        add $16, PD
        inc %eax
        cmp %ecx, %eax
        jb 1b
2:      fstl 8(PB)
        LEAVE_F

/* The pass split in blocks that move the top: x = i + k pushed (squared on odd passes), then
   s = (s + x) * c and the pop; s and c sit one register deeper while x is on the stack. */
        .globl x87_split
x87_split:
        ENTER_F
        xor %eax, %eax
        fldln2
        fldz
1:      mov %eax, (PB)
        add %edx, (PB)
        fildl (PB)
        test $1, %eax
        jz 2f
        fmul %st(0), %st
2:      faddp %st, %st(1)
        fmul %st(1), %st
        fld %st(0)
        fstpt (PD)
        add $16, PD
        inc %eax
        cmp %ecx, %eax
        jb 1b
        LEAVE_F

/* One net push per pass: the ninth pass overflows the stack (masked: the indefinite, C1 set), and every
   pass after it faults again. */
        .globl x87_overflow
x87_overflow:
        ENTER_F
        xor %eax, %eax
1:      mov %eax, (PB)
        add %edx, (PB)
        fildl (PB)
        fld %st(0)
        fmul %st(1), %st
        faddp %st, %st(1)
        inc %eax
        cmp %ecx, %eax
        jb 1b
        LEAVE_F

/* s += c and t += 1 each pass with s, c, t in ST(0..2); the pass i == k frees c, so the next pass reads an
   empty register (masked: the indefinite into s, C1 clear) and the passes after it go on with what that
   left, t counting on. */
        .globl x87_underflow
x87_underflow:
        ENTER_F
        xor %eax, %eax
        fldpi
        fld1
        fldz
1:      fadd %st(1), %st
        fxch %st(2)
        fld1
        faddp %st, %st(1)
        fxch %st(2)
        fld %st(0)
        fstpt (PD)
        add $16, PD
        cmp %edx, %eax
        jne 3f
        ffree %st(1)
3:      inc %eax
        cmp %ecx, %eax
        jb 1b
        LEAVE_F

/* A call in the loop: s = (s + i + k)^2, then the callee reads the caller's ST(0) (records twice its value)
   and negates it. */
x87_peek:
        fld %st(0)
        fadd %st(0), %st
        fstpt (PD)
        add $16, PD
        fchs
        ret

        .globl x87_call
x87_call:
        ENTER_F
        xor %eax, %eax
        fldz
1:      mov %eax, (PB)
        add %edx, (PB)
        fiaddl (PB)
        fmul %st(0), %st
        call x87_peek
        inc %eax
        cmp %ecx, %eax
        jb 1b
        fstl 8(PB)
        LEAVE_F

/* s += 1 each pass until it passes the threshold k: that exit, in the middle of the body, leaves s, k and
   a one on the stack; the loop's own end leaves s alone. */
        .globl x87_exit
x87_exit:
        ENTER_F
        xor %eax, %eax
        mov %edx, (PB)
        fldz
        fildl (PB)
        fxch %st(1)
1:      fld1
        faddp %st, %st(1)
        fcomi %st(1), %st
        ja 4f
        fld %st(0)
        fstpt (PD)
        add $16, PD
        inc %eax
        cmp %ecx, %eax
        jb 1b
        fstp %st(1)
        LEAVE_F
4:      fld1
        LEAVE_F

#ifdef __x86_64__
/* x87_native(fn, buf, n, k, save): runs fn from an empty stack under the guest's control word (0x27F)
   and stores the whole x87 state it leaves (FNSAVE, 108 bytes) to save. */
        .globl x87_native
        .type x87_native, @function
x87_native:
        push %rbx
        push %r12
        push %r13
        mov %r8, %r12
        mov %rdi, %rax
        mov %rsi, %rdi
        mov %edx, %esi
        mov %ecx, %edx
        fninit
        movw $0x27F, (%r12)
        fldcw (%r12)
        call *%rax
        fnsave (%r12)
        pop %r13
        pop %r12
        pop %rbx
        ret
        .section .note.GNU-stack,"",@progbits
#else
        .globl guest_entry
guest_entry:
        push $0
        push $4
        push $x87_buffer
        call x87_sum
        call x87_split
        call x87_overflow
        call x87_underflow
        call x87_call
        call x87_exit
        add $12, %esp
1:      jmp 1b

        .bss
        .globl x87_buffer
        .align 16
x87_buffer:
        .skip 1024
#endif
