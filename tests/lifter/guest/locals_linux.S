/* The locals code as a 32-bit Linux program: runs loc_run and writes loc_record to standard output. */
#include "linux_record.inc"
        .text
        .globl _start
_start:
        call loc_run
        WRITE_RECORD_AND_EXIT loc_record, loc_record_end
        .section .note.GNU-stack,"",@progbits
