# An executable with the guest compiler's exception tables, hand-laid: try/catch records behind
# handler stubs, a prolog routine with its call sites and scope tables, frame registrations, and
# every kind of record the scan has to drop. The tables live in .data, which the tests give no
# section (so discovery's pointer runs never see them): whatever the tables alone reach is found
# only through the scan.
        .text
code_start:
entry:
        call stub_good
        call stub_m21
        call stub_bad_magic
        call stub_three
        call stub_c7
        call stub_max
        call stub_over_unwind
        call stub_over_try
        call stub_huge
        call stub_65
        call stub_beyond
        call stub_fi_outside
        call stub_unwind_outside
        call stub_array_wrap
        call cxx_user
        call seh_user1
        call seh_user2
        call seh_user2b
        call seh_user3
        call seh_user4
        call seh_user5
        call seh_user6
        call seh_user7
        call seh_prolog_idx
        call frame_fn
        call frame_fn_late
        call eax_store_fn
        call not_prolog_user
        ret

frame_handler:                  # stands in for the compiler's frame handler the stubs jump to
        xor %eax, %eax
        ret

# ---- handler stubs (MOV EAX, FuncInfo; JMP frame handler) ----
stub_good:
        mov $fi_good, %eax
        .byte 0xe9                      # JMP rel32
        .long frame_handler - . - 4
stub_m21:
        mov $fi_m21, %eax
        jmp 1f                          # JMP rel8
1:      xor %eax, %eax
        ret
stub_bad_magic:
        mov $fi_bad_magic, %eax
        jmp frame_handler
stub_three:                             # a third instruction before the jump: no stub
        mov $fi_three, %eax
        nop
        jmp frame_handler
stub_c7:                                # MOV r/m32, imm32 (C7 C0): not the register-immediate form
        .byte 0xc7, 0xc0
        .long fi_c7
        jmp frame_handler
stub_max:
        mov $fi_max, %eax
        jmp frame_handler
stub_over_unwind:
        mov $fi_over_unwind, %eax
        jmp frame_handler
stub_over_try:
        mov $fi_over_try, %eax
        jmp frame_handler
stub_huge:
        mov $fi_huge, %eax
        jmp frame_handler
stub_65:
        mov $fi_65, %eax
        jmp frame_handler
stub_beyond:
        mov $fi_beyond, %eax
        jmp frame_handler
stub_fi_outside:
        mov $0x7fff0000, %eax
        jmp frame_handler
stub_unwind_outside:
        mov $fi_unwind_outside, %eax
        jmp frame_handler
stub_array_wrap:
        mov $fi_array_wrap, %eax
        jmp frame_handler

# A function with a try block: its frame names the stub (found as a PUSH immediate) and it links the
# frame into the chain itself.
cxx_user:
        push $-1
        push $stub_cxx
        mov %fs:0, %eax
        push %eax
        mov %esp, %fs:0
        mov (%esp), %ecx
        mov %ecx, %fs:0
        add $12, %esp
        ret
        nop
stub_cxx:
        mov $fi_cxx, %eax
        jmp frame_handler

# ---- code only the try/catch records reach ----
        ret
catch_a:        mov $resume_a, %eax     # resumes at resume_a
                ret
catch_ebx:      mov $resume_b, %ebx     # another register: no continuation
                ret
catch_dataimm:  mov $not_code, %eax     # an immediate outside code: no continuation
                ret
catch_between:  mov $resume_c, %eax     # something between the move and the return
                nop
                ret
catch_two:      test %ecx, %ecx         # two returning blocks, two continuations
                jz 1f
                mov $resume_d, %eax
                ret
1:              mov $resume_e, %eax
                ret
catch_m21:      xor %eax, %eax
                ret
catch_cxx:      xor %eax, %eax
                ret
catch_max:      xor %eax, %eax
                ret
unwind_a:       xor %eax, %eax
                ret
unwind_m21:     xor %eax, %eax
                ret
resume_a:       xor %eax, %eax
                ret
resume_b:       xor %eax, %eax
                ret
resume_c:       xor %eax, %eax
                ret
resume_d:       xor %eax, %eax
                ret
resume_e:       xor %eax, %eax
                ret
# Named only by records that the scan must drop.
catch_bad_magic:        ret
catch_three:            ret
catch_c7:               ret
catch_over_unwind:      ret
catch_over_try:         ret
catch_huge:             ret
catch_before65:         ret
catch_before_beyond:    ret
unwind_rejected:        ret
catch_unwind_outside:   ret
catch_wrap_before:      ret

# ---- structured exception handling ----
seh_handler:                    # the frame handler routine the prolog routine pushes
        xor %eax, %eax
        ret
seh_prolog:                     # links its frame through EAX: not a frame registration by itself
        push $seh_handler
        mov %fs:0, %eax
        push %eax
        mov %eax, %fs:0
        ret
seh_handler3:
        xor %eax, %eax
        ret
seh_prolog_idx:                 # FS:[ECX] with displacement 0: the index is not looked at
        push $seh_handler3
        mov %fs:0(,%ecx,1), %eax
        ret
seh_handler_np:
        xor %eax, %eax
        ret
not_prolog:                     # FS:[4]: not a prolog routine
        push $seh_handler_np
        mov %fs:4, %eax
        ret
not_prolog_user:
        push $scope_np
        call not_prolog
        ret

seh_user1:
        push $8
        push $scope1
        call seh_prolog
        ret
seh_user2:                      # two call sites in two blocks: only the first table
        push $8
        push $scope2a
        call seh_prolog
        test %eax, %eax
        jz 1f
        push $scope2b
        call seh_prolog
1:      ret
seh_user2b:                     # two call sites in one block: only the first table
        push $scope2c
        call seh_prolog
        push $scope2d
        call seh_prolog
        ret
seh_user3:
        push $scope3
        call seh_prolog
        ret
seh_user4:
        push $scope4
        call seh_prolog
        ret
seh_user5:
        push $scope5
        call seh_prolog
        ret
seh_user6:                      # a table address outside the image
        push $0x7fff0000
        call seh_prolog
        ret
seh_user7:
        push $scope7
        call seh_prolog
        ret

frame_fn:
        push %ebp
        mov %esp, %ebp
        mov %esp, %fs:0
        pop %ebp
        ret
frame_fn_late:                  # the registration in a later block
        test %eax, %eax
        jz 1f
        mov %esp, %fs:0
1:      ret
eax_store_fn:                   # EAX and FS:[4] stores link no frame of the function's own
        mov %eax, %fs:0
        mov %esp, %fs:4
        ret

# ---- code only the scope tables reach ----
        ret
filter1:        xor %eax, %eax
                ret
handler1:       xor %eax, %eax
                ret
finally1:       xor %eax, %eax
                ret
fin_2a:         ret
fin_2c:         ret
fin_3a:         ret
fin_5:          ret
fin_7:          ret
# Named only by entries the walks must not reach.
handler1b:      ret
fin_after:      ret
fin_2b:         ret
fin_2d:         ret
fin_3b:         ret
fin_4:          ret
fin_5x:         ret
filter7:        ret
fin_7b:         ret
fin_np:         ret
code_end:

        .data
not_code:       .long 0

# ---- try/catch records: FuncInfo, unwind maps, try-block maps, handler arrays ----
fi_good:        .long 0x19930520, 3, unwind_good, 2, try_good
unwind_good:    .long -1, 0                     # no action
                .long 0, unwind_a
                .long 1, not_code               # not code: left out
try_good:       .long 0, 0, 1, 3, catches_good0
                .long 2, 2, 3, 3, catches_good1
catches_good0:  .long 0, 0, 0, catch_a
                .long 0, 0, 0, not_code         # not code: left out
                .long 0, 0, 0, catch_ebx
catches_good1:  .long 0, 0, 0, catch_dataimm
                .long 0, 0, 0, catch_between
                .long 0, 0, 0, catch_two

fi_m21:         .long 0x19930521, 1, unwind_m21_map, 1, try_m21
unwind_m21_map: .long -1, unwind_m21
try_m21:        .long 0, 0, 1, 1, catches_m21
catches_m21:    .long 0, 0, 0, catch_m21

fi_cxx:         .long 0x19930522, 0, 0, 1, try_cxx
try_cxx:        .long 0, 0, 1, 1, catches_cxx
catches_cxx:    .long 0, 0, 0, catch_cxx

fi_bad_magic:   .long 0x19930523, 0, 0, 1, try_bad_magic
try_bad_magic:  .long 0, 0, 1, 1, catches_bad_magic
catches_bad_magic: .long 0, 0, 0, catch_bad_magic

fi_three:       .long 0x19930520, 0, 0, 1, try_three
try_three:      .long 0, 0, 1, 1, catches_three
catches_three:  .long 0, 0, 0, catch_three

fi_c7:          .long 0x19930520, 0, 0, 1, try_c7
try_c7:         .long 0, 0, 1, 1, catches_c7
catches_c7:     .long 0, 0, 0, catch_c7

# Exactly at the limits: 4096 unwind states and 1024 try blocks, all read. The unwind map and the
# first 1023 try blocks are zeros; the last try block has one handler.
fi_max:         .long 0x19930520, 4096, zeros, 1024, last_try_max - 20 * 1023
# One state or one try block more: ignored, even though everything would read.
fi_over_unwind: .long 0x19930520, 4097, zeros, 1, try_over_unwind
try_over_unwind: .long 0, 0, 1, 1, catches_over_unwind
catches_over_unwind: .long 0, 0, 0, catch_over_unwind
fi_over_try:    .long 0x19930520, 0, 0, 1025, last_try_over - 20 * 1024
fi_huge:        .long 0x19930520, 0xffffffff, zeros, 0xffffffff, try_huge
try_huge:       .long 0, 0, 1, 1, catches_huge
catches_huge:   .long 0, 0, 0, catch_huge

# The last try block has 65 handlers: nothing of the record counts.
fi_65:          .long 0x19930520, 0, 0, 2, try_65
try_65:         .long 0, 0, 1, 1, catches_before65
                .long 0, 0, 1, 65, zeros
catches_before65: .long 0, 0, 0, catch_before65

# The last handler entry runs past the end of the image: nothing of the record counts.
fi_beyond:      .long 0x19930520, 1, unwind_beyond, 2, try_beyond
unwind_beyond:  .long -1, unwind_rejected
try_beyond:     .long 0, 0, 1, 1, catches_before_beyond
                .long 0, 0, 1, 1, tail_catches
catches_before_beyond: .long 0, 0, 0, catch_before_beyond

# An unwind map whose entry wraps past the top of the address space.
fi_unwind_outside: .long 0x19930520, 1, 0xfffffffc, 1, try_unwind_outside
try_unwind_outside: .long 0, 0, 1, 1, catches_unwind_outside
catches_unwind_outside: .long 0, 0, 0, catch_unwind_outside

# A handler array whose entry wraps to the bottom of the address space, after a good try block.
fi_array_wrap:  .long 0x19930520, 0, 0, 2, try_array_wrap
try_array_wrap: .long 0, 0, 1, 1, catches_wrap_before
                .long 0, 0, 1, 1, 0xfffffff8
catches_wrap_before: .long 0, 0, 0, catch_wrap_before

# ---- scope tables: enclosing level, filter, handler. A walk goes on until an entry does not
# check out, so every table is followed by one that ends it (level 0xfffffffe encloses nothing). ----
scope1:         .long -1, filter1, handler1     # filter: handler is a continuation
                .long 0, 0, finally1            # termination handler
                .long 1, not_code, handler1b    # filter outside code: the walk ends
                .long -1, 0, fin_after
                .long 0xfffffffe, 0, 0
scope2a:        .long -1, 0, fin_2a
                .long 0xfffffffe, 0, 0
scope2b:        .long -1, 0, fin_2b
                .long 0xfffffffe, 0, 0
scope2c:        .long -1, 0, fin_2c
                .long 0xfffffffe, 0, 0
scope2d:        .long -1, 0, fin_2d
                .long 0xfffffffe, 0, 0
scope3:         .long -1, 0, fin_3a
                .long 1, 0, fin_3b              # level 1 at index 1: the walk ends
                .long 0xfffffffe, 0, 0
scope4:         .long 0, 0, fin_4               # level 0 at index 0: nothing
                .long 0xfffffffe, 0, 0
scope5:         .rept 64
                .long -1, 0, fin_5
                .endr
                .long -1, 0, fin_5x             # the 65th entry is never read
                .long 0xfffffffe, 0, 0
scope7:         .long -1, 0, fin_7
                .long -1, filter7, not_code     # handler outside code: the walk ends
                .long -1, 0, fin_7b
                .long 0xfffffffe, 0, 0
scope_np:       .long -1, 0, fin_np
                .long 0xfffffffe, 0, 0

zeros:          .fill 32768, 1, 0
last_try_max:   .long 0, 0, 1, 1, catches_max
last_try_over:  .long 0, 0, 1, 1, catches_over_try
catches_max:    .long 0, 0, 0, catch_max
catches_over_try: .long 0, 0, 0, catch_over_try

# Must stay last: the handler word of this entry has only two of its bytes in the image.
tail_catches:   .long 0, 0, 0
                .short 0
image_end:
