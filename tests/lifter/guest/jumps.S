/* Guest jumps between functions, for the runs that count host stack: chains of tail jumps (direct, through
   a pointer in memory, through a register), a bytecode interpreter whose opcode handlers are functions of
   their own and jump to each other, and a switch whose table lies in writable data and is rewritten at run
   time. Every entry is cdecl; results in EAX. */
        .text

/* The first hop of each chain and the handler stored into the switch table are called once here, so
   discovery finds them as functions. */
        .globl guest_entry
guest_entry:
        mov $1, %ecx
        call hop_b
        mov $1, %ecx
        call ptr_b
        mov $1, %ecx
        call reg_b
        call new_handler
1:      jmp 1b

/* uint32_t direct_run(uint32_t n): hop_a and hop_b jump to each other until n hop_a visits: 3 * (n - 1). */
        .globl direct_run
direct_run:
        mov 4(%esp), %ecx
        xor %edx, %edx
        jmp hop_a

        .globl hop_a
hop_a:
        dec %ecx
        jz 1f
        add $1, %edx
        jmp hop_b
1:      mov %edx, %eax
        ret

        .globl hop_b
hop_b:
        add $2, %edx
        jmp hop_a

/* The same chain through pointers in memory. */
        .globl ptr_run
ptr_run:
        mov 4(%esp), %ecx
        xor %edx, %edx
        jmp *hop_pointers

        .globl ptr_a
ptr_a:
        dec %ecx
        jz 1f
        add $1, %edx
        jmp *hop_pointers + 4
1:      mov %edx, %eax
        ret

        .globl ptr_b
ptr_b:
        add $2, %edx
        jmp *hop_pointers

/* The same chain through registers. */
        .globl reg_run
reg_run:
        mov 4(%esp), %ecx
        xor %edx, %edx
        mov $reg_a, %eax
        jmp *%eax

        .globl reg_a
reg_a:
        dec %ecx
        jz 1f
        add $1, %edx
        mov $reg_b, %eax
        jmp *%eax
1:      mov %edx, %eax
        ret

        .globl reg_b
reg_b:
        add $2, %edx
        mov $reg_a, %esi
        jmp *%esi

/* uint32_t interp_run(uint32_t n): runs the bytecode "add 7; dec; jnz 0; halt" with the counter at n,
   each handler ending in the dispatch of the next opcode: 7 * n after 3 * n opcodes. */
        .globl interp_run
interp_run:
        push %esi
        push %edi
        mov 12(%esp), %ecx
        xor %edx, %edx
        mov $bytecode, %esi
        mov $handlers, %edi
        movzbl (%esi), %eax
        inc %esi
        jmp *(%edi,%eax,4)

        .globl op_halt
op_halt:
        mov %edx, %eax
        pop %edi
        pop %esi
        ret

        .globl op_add
op_add:
        add $7, %edx
        movzbl (%esi), %eax
        inc %esi
        jmp *(%edi,%eax,4)

        .globl op_dec
op_dec:
        dec %ecx
        movzbl (%esi), %eax
        inc %esi
        jmp *(%edi,%eax,4)

        .globl op_jnz
op_jnz:
        test %ecx, %ecx
        jz 1f
        mov $bytecode, %esi
1:      movzbl (%esi), %eax
        inc %esi
        jmp *(%edi,%eax,4)

/* uint32_t mixed_run(uint32_t n): the same kind of chain through hops whose bodies hold the heavier
   lowerings, so that no shape of theirs makes a compiler keep the jumping function's frame: x87 with a
   control-word load, an integer store and a transcendental, locked and 8-byte compare-exchange, a string
   move, SSE with MXCSR, MMX, PUSHAD/POPAD, PUSHFD/POPFD, ENTER/LEAVE, a direct and an indirect guest
   call, a divide and a loop. Each round adds 13 to EDX: 13 * (n - 1) after n mix_a visits. */
        .globl mixed_run
mixed_run:
        mov 4(%esp), %ecx
        xor %edx, %edx
        jmp mix_a

        .globl mix_a
mix_a:
        dec %ecx
        jz 9f
        fldcw x87_cw
        fildl one_int
        fistpl scratch                  /* 1 */
        add scratch, %edx
        fldz
        fsin
        fstp %st(0)
        mov $0, %eax
        lock cmpxchg %edx, lock_word
        push %ecx
        push %edx
        push %ebx
        xor %eax, %eax
        xor %edx, %edx
        xor %ebx, %ebx
        xor %ecx, %ecx
        lock cmpxchg8b lock_qword
        pop %ebx
        pop %edx
        pop %ecx
        jmp mix_b
9:      mov %edx, %eax
        ret

        .globl mix_b
mix_b:
        push %esi
        push %edi
        push %ecx
        mov $copy_from, %esi
        mov $copy_to, %edi
        mov $4, %ecx
        rep movsl
        pop %ecx
        pop %edi
        pop %esi
        stmxcsr scratch
        ldmxcsr scratch
        movss one_float, %xmm0
        addss one_float, %xmm0
        cvttss2si %xmm0, %eax           /* 2 */
        add %eax, %edx
        movd %edx, %mm0
        paddd %mm0, %mm0
        movd %mm0, %eax
        emms
        jmp mix_c

        .globl mix_c
mix_c:
        pushal
        popal
        pushfl
        popfl
        enter $8, $1
        call add_three                  /* 3 */
        mov $add_four, %eax
        call *%eax                      /* 4 */
        leave
        push %ecx
        push %edx
        mov $100, %eax
        xor %edx, %edx
        mov $7, %ecx
        div %ecx
        pop %edx
        mov $3, %ecx
1:      inc %edx                        /* 3 */
        dec %ecx
        jnz 1b
        pop %ecx
        mov $mix_a, %eax
        jmp *%eax

        .globl add_three
add_three:
        add $3, %edx
        ret

        .globl add_four
add_four:
        add $4, %edx
        ret

/* uint32_t switch_run(uint32_t i): cases 0..2 give 10, 11, 12, anything else 0xFFFFFFFF, as long as nobody
   rewrites the table. */
        .globl switch_run
switch_run:
        mov 4(%esp), %eax
        cmp $2, %eax
        ja 9f
        jmp *switch_table(,%eax,4)
case_0: mov $10, %eax
        ret
case_1: mov $11, %eax
        ret
case_2: mov $12, %eax
        ret
9:      mov $0xFFFFFFFF, %eax
        ret

/* void set_handler(void): case 1 now runs new_handler. */
        .globl set_handler
set_handler:
        movl $new_handler, switch_table + 4
        ret

        .globl new_handler
new_handler:
        mov $99, %eax
        ret

/* A read-modify-write of an acknowledge register (it reads 0 once written) and a branch on the result:
   the processor branches on what the instruction computed, whatever the register holds after.
   int ack_or(void): 1 when the OR left a nonzero result; int ack_dec(void): 2 when DEC left a negative one. */
        .globl ack_or
ack_or:
        orl $0x40, 0xFE801000
        jz 1f
        mov $1, %eax
        ret
1:      mov $2, %eax
        ret

        .globl ack_dec
ack_dec:
        decl 0xFE801000
        js 1f
        mov $1, %eax
        ret
1:      mov $2, %eax
        ret

        .data
        .p2align 2
hop_pointers:
        .long ptr_a, ptr_b
handlers:
        .long op_halt, op_add, op_dec, op_jnz
switch_table:
        .long case_0, case_1, case_2
bytecode:
        .byte 1, 2, 3, 0
        .p2align 3
lock_qword:
        .quad 0
lock_word:
        .long 0
scratch:
        .long 0
one_int:
        .long 1
one_float:
        .float 1.0
x87_cw:
        .short 0x27f
        .p2align 2
copy_from:
        .long 1, 2, 3, 4
copy_to:
        .long 0, 0, 0, 0
