# Methods reached only through a table of pointers in data: the first one's switch table ends
# right where the second one begins, with no padding between them.
        .text
code_start:
entry:          mov $methods, %ecx
                call *(%ecx)
                call *4(%ecx)
                ret
method_a:       cmp $2, %eax
                ja a_out
                jmp *a_table(,%eax,4)
a_one:          inc %eax
a_two:          inc %eax
a_out:          ret
                .balign 4, 0xcc
a_table:        .long a_out, a_one, a_two
method_b:       xor %eax, %eax
                ret
code_end:
data_start:
methods:        .long method_a, method_b
data_end:
