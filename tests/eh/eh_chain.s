# A chain of try/catch records: the catch handler of each record is itself a handler stub whose
# record names the next one, so every exception scan finds one more handler that is not yet a
# function. Each handler also returns a continuation address in EAX.
        .text
code_start:
entry:  call stub0
        ret
frame_handler:
        xor %eax, %eax
        ret
stub0:  mov $fi0, %eax
        jmp frame_handler
        ret
stub1: mov $fi1, %eax
        jmp 1f
1:      mov $resume1, %eax
        ret
resume1:
        xor %eax, %eax
        ret
stub2: mov $fi2, %eax
        jmp 1f
1:      mov $resume2, %eax
        ret
resume2:
        xor %eax, %eax
        ret
stub3: mov $fi3, %eax
        jmp 1f
1:      mov $resume3, %eax
        ret
resume3:
        xor %eax, %eax
        ret
stub4: mov $fi4, %eax
        jmp 1f
1:      mov $resume4, %eax
        ret
resume4:
        xor %eax, %eax
        ret
stub5: mov $fi5, %eax
        jmp 1f
1:      mov $resume5, %eax
        ret
resume5:
        xor %eax, %eax
        ret
stub6: mov $fi6, %eax
        jmp 1f
1:      mov $resume6, %eax
        ret
resume6:
        xor %eax, %eax
        ret
stub7: mov $fi7, %eax
        jmp 1f
1:      mov $resume7, %eax
        ret
resume7:
        xor %eax, %eax
        ret
code_end:

        .data
fi0:    .long 0x19930520, 0, 0, 1, try0
try0:   .long 0, 0, 1, 1, catches0
catches0: .long 0, 0, 0, stub1
fi1:    .long 0x19930520, 0, 0, 1, try1
try1:   .long 0, 0, 1, 1, catches1
catches1: .long 0, 0, 0, stub2
fi2:    .long 0x19930520, 0, 0, 1, try2
try2:   .long 0, 0, 1, 1, catches2
catches2: .long 0, 0, 0, stub3
fi3:    .long 0x19930520, 0, 0, 1, try3
try3:   .long 0, 0, 1, 1, catches3
catches3: .long 0, 0, 0, stub4
fi4:    .long 0x19930520, 0, 0, 1, try4
try4:   .long 0, 0, 1, 1, catches4
catches4: .long 0, 0, 0, stub5
fi5:    .long 0x19930520, 0, 0, 1, try5
try5:   .long 0, 0, 1, 1, catches5
catches5: .long 0, 0, 0, stub6
fi6:    .long 0x19930520, 0, 0, 1, try6
try6:   .long 0, 0, 1, 1, catches6
catches6: .long 0, 0, 0, stub7
# The last handler's record has no try block: the chain ends.
fi7:    .long 0x19930520, 0, 0, 0, 0
