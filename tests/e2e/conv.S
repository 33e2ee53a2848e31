/* Kernel calls of each calling convention, written out so the stack pointer can be measured around
   each call. Every routine is cdecl void f(uint32_t out[3]) and stores {ESP after the call minus ESP
   before the arguments were pushed, EAX, EDX}. */
        .text

        .globl conv_stdcall
conv_stdcall:                   /* DbgPrompt: stdcall, three stack arguments, the callee pops them */
        push %ebx
        push %esi
        mov 12(%esp), %esi
        mov %esp, %ebx
        push $0x00300030
        push $0x02020202
        push $0x11111111
        call *__zr4_kslot_10
        jmp conv_store

        .globl conv_fastcall
conv_fastcall:                  /* ExInterlockedCompareExchange64: fastcall, ECX, EDX and one stack argument */
        push %ebx
        push %esi
        mov 12(%esp), %esi
        mov %esp, %ebx
        push $0x00300030
        mov $0x02020202, %edx
        mov $0x11111111, %ecx
        call *__zr4_kslot_21
        jmp conv_store

        .globl conv_cdecl
conv_cdecl:                     /* RtlSnprintf: cdecl, three stack arguments, the caller pops them */
        push %ebx
        push %esi
        mov 12(%esp), %esi
        mov %esp, %ebx
        push $0x00300030
        push $0x02020202
        push $0x11111111
        call *__zr4_kslot_361
        mov %esp, %ecx
        sub %ebx, %ecx
        mov %ecx, 0(%esi)
        mov %eax, 4(%esi)
        mov %edx, 8(%esi)
        add $12, %esp
        pop %esi
        pop %ebx
        ret

        .globl conv_raise_irql
conv_raise_irql:                /* KfRaiseIrql: fastcall, the new level in CL; the previous level back */
        push %ebx
        push %esi
        mov 12(%esp), %esi
        mov %esp, %ebx
        mov $2, %ecx
        mov $0x77777777, %eax
        mov $0x66666666, %edx
        call *__zr4_kslot_160
        jmp conv_store

        .globl conv_lower_irql
conv_lower_irql:                /* KfLowerIrql: fastcall, the new level in CL; EDX:EAX come back unchanged */
        push %ebx
        push %esi
        mov 12(%esp), %esi
        mov %esp, %ebx
        mov $0, %ecx
        mov $0x12345678, %eax
        mov $0x9abcdef0, %edx
        call *__zr4_kslot_161
        jmp conv_store

conv_store:
        mov %esp, %ecx
        sub %ebx, %ecx
        mov %ecx, 0(%esi)
        mov %eax, 4(%esi)
        mov %edx, 8(%esi)
        pop %esi
        pop %ebx
        ret

        .section .note.GNU-stack,"",@progbits
