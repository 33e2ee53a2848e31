/* Long division as 32-bit code divides 64 bits by 32 bits: two DIVs by one register, EDX cleared before
   the first, the second dividing the first one's remainder with the low half moved into EAX between.
   long_div(hi, lo, d) returns the quotient in EDX:EAX and the remainder in ECX; a zero divisor faults at
   long_div_first. long_div_stack does the same with the low half read from its stack frame between the
   steps. */
        .text

        .globl long_div
long_div:
        push %ebx
        push %esi
        mov 12(%esp), %eax
        mov 16(%esp), %ebx
        mov 20(%esp), %ecx
        xor %edx, %edx
        .globl long_div_first
long_div_first:
        div %ecx
        mov %eax, %esi
        mov %ebx, %eax
        div %ecx
        mov %edx, %ecx
        mov %esi, %edx
        pop %esi
        pop %ebx
        ret

        .globl long_div_stack
long_div_stack:
        push %esi
        push 12(%esp)
        mov 12(%esp), %eax
        mov 20(%esp), %ecx
        xor %edx, %edx
        div %ecx
        mov %eax, %esi
        mov (%esp), %eax
        div %ecx
        mov %edx, %ecx
        mov %esi, %edx
        add $4, %esp
        pop %esi
        ret

        .globl guest_entry
guest_entry:
        push $7
        push $0
        push $1
        call long_div
        call long_div_stack
        add $12, %esp
1:      jmp 1b
