/* The stack instructions that have no 64-bit form: PUSHAD/POPAD, PUSHFD/POPFD, ENTER/LEAVE. stack_run
   runs them on a scratch stack at a fixed address (0x00600000-0x006FFFFF, which the caller provides) and
   writes what they leave (registers, stack words, flags) into stack_record, one 32-bit word after the
   other. Every recorded value is independent of where the program itself was linked, so the record of
   the lifted program can be compared byte for byte with the record of the same code run as a 32-bit
   Linux program. Each section starts with a marker word (0x5EC70000 + n) so a difference is easy to
   place. */

#define SCRATCH_TOP 0x006F8000  /* ESP while the cases run */
#define OUTER_FRAME 0x006FFC00  /* EBP of the frame ENTER nests in; its display lies below it */
#define FILL_WORDS  36          /* words below SCRATCH_TOP refilled before each ENTER case */

        .set rec_n, 0
/* Appends a register or an immediate to the record; changes no register and no flag. */
        .macro REC val
        movl \val, stack_record + rec_n
        .set rec_n, rec_n + 4
        .endm

        .macro SECTION n
        REC $(0x5EC70000 + \n)
        .endm

        .text

/* Called once so that discovery finds stack_run as a function. */
        .globl guest_entry
guest_entry:
        call stack_run
1:      jmp 1b

        .globl stack_run
stack_run:
        mov %esp, saved_esp
        mov %ebx, saved_ebx
        mov %esi, saved_esi
        mov %edi, saved_edi
        mov %ebp, saved_ebp
        mov $SCRATCH_TOP, %esp

/* 1. PUSHAD stores the eight registers (ESP as it was before the instruction); POPAD loads seven of them
   back and skips the stored ESP, whatever was written there. */
        SECTION 1
        mov $0x11111111, %eax
        mov $0x22222222, %ecx
        mov $0x33333333, %edx
        mov $0x44444444, %ebx
        mov $0x55555555, %ebp
        mov $0x66666666, %esi
        mov $0x77777777, %edi
        pushal
        REC %esp
        .irp off, 0, 4, 8, 12, 16, 20, 24, 28
        mov \off(%esp), %eax
        REC %eax
        .endr
        movl $0x01020304, 0(%esp)       /* EDI */
        movl $0xDEADBEEF, 12(%esp)      /* the stored ESP: ignored */
        movl $0x0BADF00D, 28(%esp)      /* EAX */
        popal
        REC %eax
        REC %ecx
        REC %edx
        REC %ebx
        REC %esp
        REC %ebp
        REC %esi
        REC %edi
        /* Twice in a row with ESP just below a PUSHAD's block: the second stores the first's ESP. */
        pushal
        pushal
        REC %esp
        mov 12(%esp), %eax
        REC %eax
        mov 44(%esp), %eax
        REC %eax
        popal
        popal
        REC %esp

/* 2. POPFD then PUSHFD: which bits of the popped value arrive, what the conditions see, and DF's
   direction for a string move. Every value keeps IF set: the game runs at kernel privilege, where POPFD
   sets IF, while the reference runs in user mode, where it is ignored. TF stays clear (a set TF traps
   after the next instruction). */
        SECTION 2
        .macro POPFD_CASE value
        push $\value
        popfl
        seto cc_bytes + 0
        setno cc_bytes + 1
        setb cc_bytes + 2
        setae cc_bytes + 3
        sete cc_bytes + 4
        setne cc_bytes + 5
        setbe cc_bytes + 6
        seta cc_bytes + 7
        sets cc_bytes + 8
        setns cc_bytes + 9
        setp cc_bytes + 10
        setnp cc_bytes + 11
        setl cc_bytes + 12
        setge cc_bytes + 13
        setle cc_bytes + 14
        setg cc_bytes + 15
        mov $0x006F0010, %esi
        mov $0x006F0020, %edi
        movsb
        REC %esi
        REC %edi
        pushfl
        pop %eax
        REC %eax
        .irp off, 0, 4, 8, 12
        mov cc_bytes + \off, %eax
        REC %eax
        .endr
        .endm
        POPFD_CASE 0x00000202           /* all clear */
        POPFD_CASE 0x00000203           /* CF */
        POPFD_CASE 0x00000206           /* PF */
        POPFD_CASE 0x00000212           /* AF */
        POPFD_CASE 0x00000242           /* ZF */
        POPFD_CASE 0x00000282           /* SF */
        POPFD_CASE 0x00000a02           /* OF */
        POPFD_CASE 0x00000602           /* DF */
        POPFD_CASE 0x00000a82           /* SF = OF: greater or equal */
        POPFD_CASE 0x00000ac2           /* ZF SF OF: less or equal */
        POPFD_CASE 0x00000ed7           /* CF PF AF ZF SF DF OF */
        POPFD_CASE 0x00004202           /* NT */
        POPFD_CASE 0x00040202           /* AC */
        POPFD_CASE 0x00200202           /* ID */
        POPFD_CASE 0x00003202           /* IOPL 3: not taken */
        POPFD_CASE 0x00030202           /* RF and VM: not taken, never pushed */
        POPFD_CASE 0x00180202           /* VIF and VIP: not taken */
        POPFD_CASE 0xffc0822a           /* reserved bits: not taken */
        POPFD_CASE 0xfffffeff           /* everything but TF */
        push $0x00000202
        popfl

/* 3. PUSHFD right after arithmetic: every flag the instruction defines reaches the pushed image. */
        SECTION 3
        .macro REC_FLAGS
        pushfl
        pop %eax
        REC %eax
        .endm
        mov $0x7fffffff, %eax           /* OF SF AF PF */
        add $1, %eax
        REC_FLAGS
        mov $0, %eax                    /* CF SF AF PF */
        sub $1, %eax
        REC_FLAGS
        stc                             /* ZF PF, CF kept */
        mov $1, %eax
        dec %eax
        REC_FLAGS
        stc                             /* AF, CF kept */
        mov $0x0f, %eax
        inc %eax
        REC_FLAGS
        mov $0x80, %eax                 /* CF OF SF */
        neg %al
        REC_FLAGS
        mov $3, %ecx                    /* ZF PF */
        cmp $3, %ecx
        REC_FLAGS
        stc                             /* CF ZF AF PF */
        mov $0xffffffff, %eax
        adc $0, %eax
        REC_FLAGS
        stc                             /* OF AF PF */
        mov $0x80000000, %eax
        sbb $0, %eax
        REC_FLAGS
        /* NT, AC and ID stay in the image while arithmetic rewrites the six flags around them. */
        push $0x00244202
        popfl
        std                             /* DF */
        mov $0x40, %eax
        add %eax, %eax
        REC_FLAGS
        cld
        /* SAHF sets five flags from AH; PUSHFD shows them. */
        mov $0xd500, %eax
        sahf
        REC_FLAGS
        mov $0x0200, %eax
        sahf
        REC_FLAGS
        push $0x00000202
        popfl
        /* Flags saved across a call that rewrites them, and a branch right after POPFD. */
        mov $0, %eax                    /* CF SF AF PF */
        sub $1, %eax
        pushfl
        call clear_flags
        popfl
        jc 1f
        REC $0xbad                      /* its own word: the other path leaves it 0 */
        jmp 2f
1:      REC $1
2:      REC_FLAGS

/* 4. ENTER with sizes and nesting levels (the level is taken modulo 32), then LEAVE. The frame it nests
   in has a display of outer frame pointers below OUTER_FRAME; the words below SCRATCH_TOP are refilled
   before each case so that each case shows exactly which words it wrote. */
        SECTION 4
        mov $OUTER_FRAME, %edi
        mov $0xd0000000, %eax
        mov %eax, (%edi)
        mov $31, %ecx
1:      sub $4, %edi
        inc %eax
        mov %eax, (%edi)
        dec %ecx
        jnz 1b

        .macro ENTER_CASE size, level
        mov $(SCRATCH_TOP - 4 * FILL_WORDS), %edi
        mov $FILL_WORDS, %ecx
        mov $0xcccccccc, %eax
1:      mov %eax, (%edi)
        add $4, %edi
        dec %ecx
        jnz 1b
        mov $OUTER_FRAME, %ebp
        mov $0xe5e5e5e5, %eax
        mov $0xe6e6e6e6, %ecx
        enter $\size, $\level
        REC %esp
        REC %ebp
        REC %eax
        REC %ecx
        mov $SCRATCH_TOP, %esi
        .rept ((\level) % 32) + 2
        sub $4, %esi
        mov (%esi), %eax
        REC %eax
        .endr
        leave
        REC %esp
        REC %ebp
        mov $SCRATCH_TOP, %esp
        .endm
        ENTER_CASE 0, 0
        ENTER_CASE 0x10, 0
        ENTER_CASE 0, 1
        ENTER_CASE 8, 1
        ENTER_CASE 8, 2
        ENTER_CASE 0x0c, 3
        ENTER_CASE 4, 5
        ENTER_CASE 0x20, 31
        ENTER_CASE 8, 33                /* level 1 */
        ENTER_CASE 0x1234, 32           /* level 0 */
        ENTER_CASE 0, 255               /* level 31 */
        ENTER_CASE 0xffff, 2

        /* LEAVE alone, from a frame whose saved EBP was written by hand. */
        mov $0x006F7000, %ebp
        movl $0x13572468, 0x006F7000
        leave
        REC %esp
        REC %ebp
        mov $SCRATCH_TOP, %esp

        /* A function with a frame made by ENTER: its argument through EBP, a local, its display slot. */
        mov $OUTER_FRAME, %ebp
        push $7
        call framed
        add $4, %esp
        REC %eax
        REC %ebp
        REC %esp

        SECTION 5
        REC $0x600df00d
        mov saved_ebx, %ebx
        mov saved_esi, %esi
        mov saved_edi, %edi
        mov saved_ebp, %ebp
        mov saved_esp, %esp
        ret

/* Leaves ZF and PF set and CF, SF and OF clear. */
clear_flags:
        xor %eax, %eax
        ret

/* uint32_t framed(uint32_t x): x * 3 plus the first display word ENTER copied (the outer frame pointer's
   own first local), read back through EBP. */
framed:
        enter $8, $2
        mov 8(%ebp), %eax
        lea (%eax,%eax,2), %eax
        mov %eax, -12(%ebp)
        mov -4(%ebp), %ecx              /* copied from OUTER_FRAME - 4 */
        mov -8(%ebp), %edx              /* this frame's own pointer */
        sub %ebp, %edx
        add -12(%ebp), %ecx
        lea (%ecx,%edx), %eax
        leave
        ret

        .bss
        .p2align 2
saved_esp: .long 0
saved_ebx: .long 0
saved_esi: .long 0
saved_edi: .long 0
saved_ebp: .long 0
cc_bytes:  .space 16

        .globl stack_record, stack_record_end
stack_record:
        .space rec_n
stack_record_end:
        .section .note.GNU-stack,"",@progbits
