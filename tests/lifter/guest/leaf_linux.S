/* The leaf-function code as a 32-bit Linux program: runs leaf_run and writes leaf_record to standard
   output. Exit 0. */
        .text
        .globl _start
_start:
        call leaf_run
        mov $leaf_record, %ecx
        mov $leaf_record_end, %esi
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
