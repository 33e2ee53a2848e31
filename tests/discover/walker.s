# Flow and candidates for the block walker. The seed is seed_main; every cand_* address is offered
# as an immediate candidate (PUSH imm32 or MOV with a 32-bit immediate) from seed_main's flow.
        .text
code_start:
cand_first:     xor %eax, %eax          # preceded by no code at all
                ret

seed_main:
        .byte 0xcd, 0x03                # INT 3 in its two-byte form (gas only emits CC): runs on
        call after_int3_imm
        int $0x2d
        int3                            # taken by the INT 2Dh: runs on
        call after_int2d_cc
        int $0x2d
        nop
        call after_int2d_nop
        call known_fn
        call o16_jump_fn
        call far_jump_fn
        call switch_fn
        call callee_fn
        push $callee_fn
        push $cand_first
        push $cand_after_cc
        push $cand_after_nop
        push $cand_after_ret
        push $cand_after_retf
        push $cand_after_jmpfar
        push $cand_inside_mov
        push $cand_after_mov
        push $cand_after_known_ret
        push $cand_cli
        push $cand_out
        push $cand_movcr0
        push $cand_calls_cli
        push $cand_into_bad
        push $cand_into_table
        push $cand_excluded
        push $cand_x
        push $cand_order
        push $cand_y
        push $data_word                 # data: no candidate
        push $import_slots              # kernel imports: no candidate
        movl $cand_mov_rm32, 4(%esp)
        mov $cand_mov_r32, %eax
        int3                            # ends the path
        call never_after_int3

after_int3_imm:  ret
after_int2d_cc:  ret
after_int2d_nop: ret
never_after_int3: ret
callee_fn:      ret

known_fn:
known_mov:      mov $0x11111111, %ebx   # five bytes
cand_after_mov = known_mov + 5
known_ret:      ret
cand_after_known_ret:
                xor %eax, %eax
                ret
cand_inside_mov = known_mov + 2

o16_jump_fn:    data16 jmp o16_jump_fn  # ends the path; the 16-bit target is not followed
                call never_after_o16
never_after_o16: ret
far_jump_fn:    ljmp $0x1234, $far_target
far_target:     call reached_by_far
                ret
reached_by_far: ret

switch_fn:      cmp $1, %eax
                ja sw_out
                jmp *sw_table(,%eax,4)
sw_out:         ret
sw_table:       .long sw_out, sw_out

                int3
cand_after_cc:  xor %eax, %eax
                ret
                nop
cand_after_nop: xor %eax, %eax
                ret $4
cand_after_ret: xor %eax, %eax
                ret
                mov $0x11111111, %ecx   # unreachable filler before the far return
                lret
cand_after_retf: xor %eax, %eax
                ret
                mov $0x11111111, %ecx
                ljmp *(%eax)
cand_after_jmpfar: xor %eax, %eax
                ret
cand_cli:       cli
                ret
cand_out:       out %al, $0x80
                ret
cand_movcr0:    mov %eax, %cr0
                ret
cand_calls_cli: call cli_fn
                ret
cli_fn:         cli
                ret
cand_into_bad:  call bad_fn
                ret
bad_fn:         paddq %xmm1, %xmm0
                ret
cand_into_table: jmp sw_table
                ret
cand_excluded:  xor %eax, %eax
                ret
cand_mov_rm32:  xor %eax, %eax
                ret
cand_mov_r32:   xor %eax, %eax
                ret

# The body reaches CLI through a branch taken before a call that reaches it too: the body's own
# flow is walked first, so the CLI is seen as part of the candidate's body.
                ret
cand_order:     test %eax, %eax
                je order_jump
                call order_callee
                ret
order_jump:     jmp order_cli
order_callee:   jmp order_cli
order_cli:      cli
                ret

# cand_y's flow decodes an instruction that covers cand_x: PUSH imm32 whose immediate bytes are
# NOP, NOP, NOP, RET.
covering:       push $0xc3909090
                ret
cand_x = covering + 2
                ret
cand_y:         jmp covering
import_slots:   .long 0, 0
code_end:
data_start:
data_word:      .long 0
data_end:
