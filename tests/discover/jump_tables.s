# Switch dispatches for jump-table recognition. Code runs from code_start to code_end; the tables
# live in the data area after it, except where a case needs them elsewhere.
        .text
code_start:
c0:     ret
c1:     ret
c2:     ret
c3:     ret
c4:     ret
c5:     ret
c6:     ret
c7:     ret
c8:     ret
c9:     ret
c10:    ret
c11:    ret
c12:    ret
def:    ret

# CMP EAX, 7 / JA / JMP [EAX*4+T]: eight entries.
simple:         cmp $7, %eax
                ja def
simple_jmp:     jmp *simple_table(,%eax,4)

# The largest bound.
bound1023:      cmp $1023, %eax
                ja def
bound1023_jmp:  jmp *big_table(,%eax,4)

# 1024 is no bound: the code pointers around the table decide.
bound1024:      cmp $1024, %eax
                ja def
bound1024_jmp:  jmp *scan_table(,%eax,4)

# -1 as an 8-bit immediate compares with 0xFFFFFFFF: no bound.
minus1:         cmp $-1, %eax
                ja def
minus1_jmp:     jmp *scan_table(,%eax,4)

# A flag-writing instruction between the CMP and the JA hides the bound.
test_between:   cmp $7, %eax
                test %ecx, %ecx
                ja def
test_jmp:       jmp *scan_table(,%eax,4)
add_between:    cmp $7, %eax
                add $1, %ecx
                ja def
add_jmp:        jmp *scan_table(,%eax,4)

# Writing the index between the JA and the jump hides the bound; another register does not.
eax_written:    cmp $7, %eax
                ja def
                mov %ecx, %eax
eax_written_jmp: jmp *scan_table(,%eax,4)
ebx_written:    cmp $7, %eax
                ja def
                mov %ecx, %ebx
ebx_written_jmp: jmp *simple_table(,%eax,4)
# A string instruction steps its pointer registers: REPNE SCASB writes EDI, REPE CMPSB ESI.
scas_written:   cmp $7, %edi
                ja def
                repne scasb
scas_written_jmp: jmp *scan_table(,%edi,4)
cmps_written:   cmp $7, %esi
                ja def
                repe cmpsb
cmps_written_jmp: jmp *scan_table(,%esi,4)

# Comparisons with a register holding a constant.
mov_const:      mov $12, %ecx
                cmp %ecx, %eax
                ja def
mov_const_jmp:  jmp *table13(,%eax,4)
push_pop:       push $12
                pop %ecx
                cmp %ecx, %eax
                ja def
push_pop_jmp:   jmp *table13(,%eax,4)
push_minus1:    push $-1
                pop %ecx
                cmp %ecx, %eax
                ja def
push_minus1_jmp: jmp *scan_table(,%eax,4)

# Two levels: a byte table maps the case value to a slot of the jump table.
two_level:      cmp $20, %edx
                ja def
                movzbl index_bytes(%edx), %eax
two_level_jmp:  jmp *two_level_table(,%eax,4)

# Two levels as older compilers write them: the slot goes into the low byte of a cleared register.
# Their byte table follows the jump table, and its first word happens to be a code address.
cleared_low:    cmp $6, %edx
                ja def
                xor %ecx, %ecx
                mov cleared_bytes(%edx), %cl
cleared_low_jmp: jmp *cleared_table(,%ecx,4)

# Shapes that are not a table dispatch.
with_base_jmp:  jmp *simple_table(%ebx,%eax,4)
scale2_jmp:     jmp *simple_table(,%eax,2)
register_jmp:   jmp *%eax

# No bound: three code pointers at the jump's displacement and two just below it.
around_jmp:     jmp *around_table(,%eax,4)

# A CALL between the bounds check and the jump hides the bound.
call_between:   cmp $7, %eax
                ja def
                call c0
call_jmp:       jmp *scan_table(,%eax,4)

# No bound, and the table right behind the jump: the jump's displacement, the word just below the
# table, is itself a code pointer but no entry.
unbounded:      movzbl (%edx), %eax
behind_jmp:     jmp *behind_table(,%eax,4)
behind_table:   .long c0, c1, c2, c3

# Bounds as compilers also write them, all over the four entries of shape_table, which the next
# switch's table follows directly (an unbounded scan would run on into it).
jae_bound:      cmp $4, %eax
                jae def
jae_jmp:        jmp *shape_table(,%eax,4)
byte_bound:     cmp $3, %al
                ja def
                movzbl %al, %eax
byte_jmp:       jmp *shape_table(,%eax,4)
byte_param:     movzbl 4(%esp), %eax
                cmp $3, %al
                ja def
byte_param_jmp: jmp *shape_table(,%eax,4)
copied_after:   cmp $3, %eax
                ja def
                mov %eax, %ecx
copied_after_jmp: jmp *shape_table(,%ecx,4)
copied_between: cmp $3, %eax
                mov %eax, %ecx
                ja def
copied_between_jmp: jmp *shape_table(,%ecx,4)
# Two levels with the register cleared ahead of the bounds check.
cleared_early:  xor %ecx, %ecx
                cmp $6, %edx
                ja def
                mov shape_bytes(%edx), %cl
cleared_early_jmp: jmp *shape_table(,%ecx,4)
# A masked case value (switch (x & 3)) needs no check, also when copied into the index.
masked:         and $3, %eax
masked_jmp:     jmp *shape_table(,%eax,4)
masked_copy:    and $3, %edx
                mov %edx, %ecx
masked_copy_jmp: jmp *shape_table(,%ecx,4)

# Near misses that bound nothing: a copy of a register the check did not compare, the high byte,
# JAE with 0, a mask of the low byte only and a mask above the largest bound.
copied_other:   cmp $3, %ecx
                ja def
                mov %eax, %ecx
copied_other_jmp: jmp *shape_table(,%ecx,4)
high_byte:      cmp $3, %ah
                ja def
high_byte_jmp:  jmp *shape_table(,%eax,4)
jae_zero:       cmp $0, %eax
                jae def
jae_zero_jmp:   jmp *shape_table(,%eax,4)
masked_byte:    and $3, %al
masked_byte_jmp: jmp *shape_table(,%eax,4)
masked_wide:    and $0x400, %eax
masked_wide_jmp: jmp *shape_table(,%eax,4)

# A bound of 8 whose table runs past the end of the image.
past_end:       cmp $7, %eax
                ja def
past_end_jmp:   jmp *end_table(,%eax,4)
code_end:

data_start:
simple_table:   .long c0, c1, c2, c3, c4, c5, c6, c7
table13:        .long c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12
big_table:      .rept 1024
                .long c1
                .endr
                .long 0
scan_table:     .long c3, c2
                .long 0
index_bytes:    .byte 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 2
                .balign 4, 0
two_level_table: .long c5, c6, c7, c8, c9
                .long 0
cleared_table:  .long c0, c1, c2, c3, c4, c5, c6, c7, c8, c9, c10, c11, c12, c0, c1, c2, c3
cleared_bytes:  .byte 2, 16, 1, 0, 5, 6, 7
                .balign 4, 0
around_low:     .long c10, c11
around_table:   .long c0, c1, c2
                .long 0
                .long 0
shape_table:    .long c0, c1, c2, c3
next_table:     .long c9, c10, c11, c12
shape_bytes:    .byte 0, 1, 2, 3, 0, 1, 2
                .balign 4, 0
end_table:      .long c0, c1, c2, c3, c4, c5, c6
data_end:
