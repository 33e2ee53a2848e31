/* A function with a C++ exception frame whose catch block throws again: to discovery the catch block's code
   runs on after its call into the throw routine (which never returns) into the next function, get_callback,
   which returns the address of on_event. dispatch tail-calls what get_callback returns, through EAX. Nothing
   is thrown: fall_in_entry returns on_event's result, 0x600d. */
        .text
        .globl fall_in_entry
fall_in_entry:
        push %ebp
        mov %esp, %ebp
        push $-1
        push $fall_in_stub
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        movl $0, -4(%ebp)
        call fall_in_may_throw
        movl $-1, -4(%ebp)
        call fall_in_dispatch
        mov -12(%ebp), %ecx
        mov %ecx, %fs:0
        mov %ebp, %esp
        pop %ebp
        ret

fall_in_may_throw:
        xor %eax, %eax
        ret

fall_in_frame_handler:
        xor %eax, %eax
        ret

fall_in_catch:
        push $0
        push $0
        call fall_in_throw_again
fall_in_get_callback:
        mov $fall_in_on_event, %eax
        ret

fall_in_dispatch:
        call fall_in_get_callback
        jmp *%eax

fall_in_on_event:
        mov $0x600d, %eax
        ret

fall_in_throw_again:
        jmp fall_in_throw_again

fall_in_stub:
        mov $fall_in_fi, %eax
        jmp fall_in_frame_handler
        int3

        .data
        .p2align 2
fall_in_fi:      .long 0x19930520, 2, fall_in_unwind, 1, fall_in_tries
fall_in_unwind:  .long -1, 0, -1, 0
fall_in_tries:   .long 0, 0, 1, 1, fall_in_catches
fall_in_catches: .long 0, 0, 0, fall_in_catch
