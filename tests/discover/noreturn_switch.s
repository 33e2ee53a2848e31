# Methods reached only through a table of pointers in data, whose switch's default case calls a
# function that does not return; the switch's table follows that call. The second method tests its
# bound at the bottom, so that call's straight line reaches the table before the jump that reads it;
# its first case lies at an address whose low byte is F4 (HLT), the table's first byte.
        .text
code_start:
entry:          mov $methods, %ecx
                call *(%ecx)
                call *4(%ecx)
                call *8(%ecx)
                ret
fail:           hlt
method:         cmp $1, %eax
                ja m_fail
m_jmp:          jmp *m_table(,%eax,4)
m_one:          inc %eax
m_out:          ret
m_fail:         push $3
                call fail
                .balign 4, 0x90
m_table:        .long m_out, m_one
                .balign 16, 0xcc
other:          xor %eax, %eax
                ret
                .balign 16, 0xcc
bottom:         jmp b_check
b_jmp:          jmp *b_table(,%eax,4)
                .balign 256, 0xcc
                .fill 0xf4, 1, 0xcc
b_one:          inc %eax
b_out:          ret
b_check:        cmp $1, %eax
                jbe b_jmp
                push $4
                call fail
                .balign 4, 0x90
b_table:        .long b_out, b_one
code_end:
data_start:
methods:        .long method, other, bottom
data_end:
