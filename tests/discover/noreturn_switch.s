# A method reached only through a table of pointers in data, whose switch's default case calls a
# function that does not return; the switch's table follows that call.
        .text
code_start:
entry:          mov $methods, %ecx
                call *(%ecx)
                call *4(%ecx)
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
code_end:
data_start:
methods:        .long method, other
data_end:
