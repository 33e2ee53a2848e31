# The few runtime routines the compiled guest code names, as inert stand-ins (the tables, not the
# runtime, are under test), and the entry that calls the compiled functions.
        .text
        .globl _guest_entry
_guest_entry:
        pushl $5
        calll _two_catches
        calll _nested
        calll _only_unwind
        addl $4, %esp
        retl
        .globl ___CxxFrameHandler3
___CxxFrameHandler3:
        xorl %eax, %eax
        retl
        .globl "__CxxThrowException@8"
"__CxxThrowException@8":
        retl $8
        .globl ___std_terminate
___std_terminate:
        ud2
        .globl _side
_side:
        movl 4(%esp), %eax
        retl
        .globl _release
_release:
        retl

        .data
        .globl __fltused                # the compiler's marker that floating point is used
__fltused:
        .long 0
        .globl "??_7type_info@@6B@"
"??_7type_info@@6B@":
        .long 0
