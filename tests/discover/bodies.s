# Functions for the per-function pass and for decoding at guest addresses. Code runs from
# code_start to code_end; a data word follows.
        .text
code_start:
# Straight-line flow into the next entry.
runs_into:      mov $1, %eax
next_entry:     ret

# Jumps to its own entry, to another entry, and into the middle of another function.
self_loop:      dec %eax
                jmp self_loop
to_other:       jmp next_entry
to_middle:      jmp middle
host:           nop
middle:         inc %eax
                ret

# A conditional branch to another function's entry.
branch_entry:   test %eax, %eax
                je next_entry
branch_fall:    ret

# A backward jump into a straight run.
split:          mov $1, %eax
split_mid:      inc %eax
                inc %eax
                cmp $9, %eax
                jne split_mid
split_ret:      ret

# A jump into the middle of an instruction: the immediate's bytes are RET instructions.
overlap:        test %eax, %eax
                je overlap_mov + 1
overlap_mov:    movl $0xc3c3c3c3, %eax
                ret

# A call does not end the block.
calls:          call next_entry
                inc %eax
                ret $8

# A path that reaches a table kept in code, and a path that starts on it.
into_table:     nop
                nop
code_table:     .long middle, next_entry
jump_to_table:  jmp code_table

# INT 2Dh swallows a following breakpoint byte.
debug_print:    int $0x2d
                int3
debug_ret:      ret
debug_nop:      int $0x2d
                nop
                ret

# A bounded switch with its table after the function.
switch_fn:      cmp $2, %eax
                ja sw_def
sw_jmp:         jmp *sw_table(,%eax,4)
sw_a:           inc %eax
                ret
sw_b:           dec %eax
                ret
sw_def:         xor %eax, %eax
                ret
sw_table:       .long sw_a, sw_b, sw_a

indirect:       jmp *%eax
halt:           hlt
bad_path:       jmp later
later:          paddq %xmm1, %xmm0
straddle:       movl $0x12345678, %eax
last_ret:       ret
code_end:
data_start:
data_word:      .long 0x90909090
data_end:
