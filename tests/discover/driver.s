# An executable for the discovery driver: code pointers in data, a kernel import table in code, an
# unreadable data section, and a switch only a candidate's flow reaches.
        .text
code_start:
entry:          call helper
                ret
helper:         ret
ptr_a:          xor %eax, %eax
                ret
ptr_b:          xor %eax, %eax
                ret
lonely:         xor %eax, %eax
                ret
run_c:          xor %eax, %eax
                ret
run_d:          xor %eax, %eax
                ret
tail_e:         xor %eax, %eax
                ret
tail_f:         xor %eax, %eax
                ret
extra_excluded: xor %eax, %eax
                ret
ptr_switch:     cmp $1, %eax
                ja sw_out
                jmp *sw_table(,%eax,4)
sw_one:         inc %eax
sw_out:         ret
sw_table:       .long sw_out, sw_one
imports:        .long 0, 0
code_end:
data_start:
                .long lonely                    # one pointer alone: dropped
                .long 0
                .long ptr_a, ptr_b, ptr_switch  # a run of three
                .long 0
                .long run_c, imports, run_d     # broken by a kernel import slot
                .byte 0, 0, 0                   # trailing bytes that fill no word
data_end:
tail_start:
                .long tail_e, tail_f            # in a section that runs past the image
