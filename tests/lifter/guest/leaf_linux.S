/* The leaf-function code as a 32-bit Linux program: runs leaf_run and writes leaf_record to standard
   output. Exit 0. */
#include "linux_record.inc"
        .text
        .globl _start
_start:
        call leaf_run
        WRITE_RECORD_AND_EXIT leaf_record, leaf_record_end
        .section .note.GNU-stack,"",@progbits
