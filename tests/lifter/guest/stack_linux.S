/* The same stack code as a 32-bit Linux program: maps the scratch stack stack_run expects at
   0x00600000-0x006FFFFF, runs it and writes stack_record to standard output. Exit 0, or 2 when the
   scratch stack cannot be mapped. */
#include "linux_record.inc"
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
        WRITE_RECORD_AND_EXIT stack_record, stack_record_end
        .section .note.GNU-stack,"",@progbits
