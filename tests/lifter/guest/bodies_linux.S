/* The bodies code as a 32-bit Linux program: runs bod_run and writes bod_record to standard output. */
#include "linux_record.inc"
        .text
        .globl _start
_start:
        call bod_run
        WRITE_RECORD_AND_EXIT bod_record, bod_record_end
        .section .note.GNU-stack,"",@progbits
