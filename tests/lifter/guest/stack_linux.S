/* The same stack code as a 32-bit Linux program: maps the scratch stack stack_run expects at
   0x00600000-0x006FFFFF, runs it and writes stack_record to standard output. Exit 0, or 2 when the
   scratch stack cannot be mapped. */
        .text
        .globl _start
_start:
        mov $192, %eax                  /* mmap2 */
        mov $0x00600000, %ebx
        mov $0x00100000, %ecx
        mov $3, %edx                    /* PROT_READ | PROT_WRITE */
        mov $0x32, %esi                 /* MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS */
        mov $-1, %edi
        xor %ebp, %ebp
        int $0x80
        cmp $0x00600000, %eax
        jne 9f
        call stack_run
        mov $stack_record, %ecx
        mov $stack_record_end, %esi
1:      cmp %esi, %ecx
        jae 2f
        mov $4, %eax                    /* write(1, ...) until all of it is out */
        mov $1, %ebx
        mov %esi, %edx
        sub %ecx, %edx
        push %ecx
        int $0x80
        pop %ecx
        test %eax, %eax
        jle 9f
        add %eax, %ecx
        jmp 1b
2:      mov $1, %eax                    /* exit(0) */
        xor %ebx, %ebx
        int $0x80
9:      mov $1, %eax                    /* exit(2) */
        mov $2, %ebx
        int $0x80
        .section .note.GNU-stack,"",@progbits
