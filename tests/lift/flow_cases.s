# Small guest functions for flag liveness and the consistency checks; each starts at the offset named in
# its comment and is followed by 0xFF padding, which does not decode, (or directly by the next function where it falls into it).
        .intel_syntax noprefix
        .text
        .macro AT off
        .org \off, 0xff
        .endm

AT 0x000                        # cmp, then a jz that reads ZF
        cmp eax, ecx
        jz 1f
        mov eax, 1
1:      ret

AT 0x100                        # a shift by CL in between changes no flag for the analysis
        cmp eax, ecx
        shl eax, cl
        jz 1f
        mov eax, 1
1:      ret

AT 0x200                        # a shift by 4 in between kills ZF
        cmp eax, ecx
        shl eax, 4
        jz 1f
        mov eax, 1
1:      ret

AT 0x300                        # add, ret
f300:   add eax, ecx
        ret

AT 0x400                        # call rel32, then jc
        mov eax, 1
        call f300
        jc 1f
        ret
1:      ret

AT 0x480                        # call through a register, then jc
        mov eax, 1
        call eax
        jc 1f
        ret
1:      ret

AT 0x500                        # repe cmpsb, then jc (CF, which the repeated compare itself never reads)
        mov ecx, 4
        repe cmpsb
        jc 1f
        ret
1:      ret

AT 0x600                        # a block that ends in a trap
        add eax, ecx
        int3

AT 0x680                        # tail jump to 0x700, whose entry needs ZF; nothing here writes ZF
        mov eax, 1
        jmp f700

AT 0x700                        # entry live-in is ZF alone
f700:   jnz 1f
        int3
1:      int3

AT 0x780                        # cmp, then a tail jump to 0x700
        cmp eax, ecx
        jmp f700

AT 0x800                        # mutual tail jumps: 0x800 <-> 0x880
f800:   jz 1f
        jmp f880
1:      ret
AT 0x880
f880:   jc 1f
        jmp f800
1:      ret

AT 0x900                        # reads CF on entry
        jc 1f
        ret
1:      ret

AT 0x980                        # needs only DF on entry
        movsb
        ret

AT 0xa0b                        # ends with a call and runs into 0xa10
        call f300
AT 0xa10
fa10:   ret

AT 0xa20                        # ends with a jump to the entry of 0xa30
        jmp fa30
AT 0xa30
fa30:   ret

AT 0xa40                        # a near branch to 0xa10
        jz fa10
        ret

AT 0xb00                        # debug-service interrupt, then a breakpoint two bytes later
        int 0x2d
        int3

AT 0xb80                        # a breakpoint without a debug-service interrupt before it
        nop
        nop
        int3

AT 0xc00                        # a loop: the back edge keeps CF live around it
1:      adc eax, ecx
        dec edx
        jnz 1b
        ret

AT 0xd00                        # the mutual pair again with the roles of the addresses swapped
fd00:   jc 1f
        jmp fd80
1:      ret
AT 0xd80
fd80:   jz 1f
        jmp fd00
1:      ret

AT 0xe00                        # rcl by CL reads CF and, the count being maybe 0, changes nothing
        cmp eax, ecx
        rcl eax, cl
        ret

AT 0xe40                        # a shift by 32 masks to 0: no flag changes
        cmp eax, ecx
        shl eax, 32
        jz 1f
1:      ret

AT 0xe80                        # shld by an immediate changes the flags; by CL it may not
        cmp eax, ecx
        shld eax, edx, 3
        jz 1f
1:      ret
AT 0xec0
        cmp eax, ecx
        shld eax, edx, cl
        jz 1f
1:      ret
