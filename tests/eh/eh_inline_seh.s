# Structured-exception frames that functions build themselves, as the guest compiler lays them out
# when it calls no prolog routine: PUSH -1, PUSH scope table, PUSH the frame handler routine, then the
# chain head from FS:[0]. The scope tables lie in no data section, so only the scan reaches what they
# name.
        .text
code_start:
entry:  call guarded
        call finally_only
        call cxx_like
        ret
        int3

except_handler:                 # the frame handler routine the frames push
        xor %eax, %eax
        inc %eax
        ret
        int3

# __try { may_fault(); } __except (filter) { body }
guarded:
        push %ebp
        mov %esp, %ebp
        push $-1
        push $scope_guarded
        push $except_handler
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        sub $8, %esp
        movl $0, -4(%ebp)
        call may_fault
        movl $-1, -4(%ebp)
        jmp guarded_done
guarded_filter:
        mov $1, %eax
        ret
guarded_body:
        mov -24(%ebp), %esp
        movl $-1, -4(%ebp)
guarded_done:
        mov -16(%ebp), %ecx
        mov %ecx, %fs:0
        leave
        ret
        int3

# __try { may_fault(); } __finally { cleanup }: the termination handler is called, not resumed in.
finally_only:
        push %ebp
        mov %esp, %ebp
        push $-1
        push $scope_finally
        push $except_handler
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        call may_fault
        mov -16(%ebp), %ecx
        mov %ecx, %fs:0
        leave
        ret
        int3
finally_cleanup:
        xor %eax, %eax
        ret
        int3

# A C++ frame pushes its handler stub with PUSH -1 in the 8-bit form before it: no scope table.
cxx_like:
        push $-1
        push $cxx_stub
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        pop %eax
        mov %eax, %fs:0
        add $4, %esp
        ret
        int3
cxx_stub:
        xor %eax, %eax
        ret
        int3

may_fault:
        ret
code_end:

        .data
scope_guarded:  .long 0xffffffff, guarded_filter, guarded_body
scope_finally:  .long 0xffffffff, 0, finally_cleanup
