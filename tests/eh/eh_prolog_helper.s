# Try/catch in a function compiled for size: the guest compiler has the frame built by a shared
# helper (MOV EAX, handler stub; CALL helper), which pushes the state and the handler, links the
# record into the chain with MOV FS:[0], ESP and sets up the caller's EBP before it returns. The
# caller owns the registered frame, so the catch continuation resumes in it.
        .text
code_start:
entry:  call sized
        call plain_call
        ret
        int3

# The compiler's helper: on entry EAX holds the handler stub, [ESP] the caller's return address.
eh_prolog:
        push $-1
        push %eax
        mov %fs:0, %eax
        push %eax
        mov 12(%esp), %eax
        mov %esp, %fs:0
        mov %ebp, 12(%esp)
        lea 12(%esp), %ebp
        push %eax
        ret
        int3

sized:  mov $stub_sized, %eax
        call eh_prolog
        push %ecx
        call may_throw
resume_sized:
        mov -12(%ebp), %ecx
        mov %ecx, %fs:0
        leave
        ret
        int3

# The same call shape to a function that is no frame helper registers nothing.
plain_call:
        mov $stub_sized, %eax
        call may_throw
        ret
        int3

may_throw:
        xor %eax, %eax
        ret
        int3

frame_handler:
        xor %eax, %eax
        ret
        int3

stub_sized:
        mov $fi_sized, %eax
        jmp frame_handler
        int3

catch_sized:
        mov $resume_sized, %eax
        ret
code_end:

        .data
fi_sized:       .long 0x19930520, 0, 0, 1, try_sized
try_sized:      .long 0, 0, 1, 1, catches_sized
catches_sized:  .long 0, 0, 0, catch_sized
