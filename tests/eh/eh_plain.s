# An executable without exception tables: one function links a frame of its own into the chain.
        .text
code_start:
entry:  call links_frame
        call plain
        ret
links_frame:
        push %ebp
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        pop %eax
        mov %eax, %fs:0
        pop %ebp
        ret
plain:  mov $plain_data, %eax
        mov (%eax), %eax
        ret
code_end:
        .data
plain_data: .long 0
