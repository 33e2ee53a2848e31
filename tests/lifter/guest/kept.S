/* Callers that keep EBX, ESI, EDI and EBP across a direct call, and callees that return them unchanged in
   several ways or change them in ways a careless summary would miss. Every case_* sets the four
   registers to 0x11111111, 0x22222222, 0x33333333 and 0x44444444, calls its callee and returns with
   whatever the registers then hold, so the context after the case's return shows them. */
        .text

.macro case name, callee
        .globl \name
\name:
        mov $0x11111111, %ebx
        mov $0x22222222, %esi
        mov $0x33333333, %edi
        mov $0x44444444, %ebp
        call \callee
        ret
.endm

        .globl guest_entry
guest_entry:
        call case_keeps
        call case_writes
        call case_smash_saved
        call case_smash_frame
        call case_swapped
        call case_nested
        call case_tail
        call case_arg
        call case_indirect
        call case_recursive
        call case_mutual
        call case_realign
        call case_popad
        call case_xchg
        call case_stdcall
        call case_lea_slot
        call case_byte
        call case_walk
        call case_scas
        call case_handed
        call case_pushed_esp
        call case_arg_address
        call case_arg_tail
        call case_arg_either
        call case_mmx_global
1:      jmp 1b

/* Saves and restores what it uses. */
        .globl keeps_all
keeps_all:
        push %ebx
        push %esi
        mov $5, %ebx
        mov $6, %esi
        pop %esi
        pop %ebx
        ret
        case case_keeps, keeps_all

        .globl writes_ebx
writes_ebx:
        mov $0x55, %ebx
        ret
        case case_writes, writes_ebx

/* Saves EBX, then overwrites the saved word: the pop restores something else. */
        .globl smash_saved
smash_saved:
        push %ebx
        mov $7, %ebx
        movl $0x66, (%esp)
        pop %ebx
        ret
        case case_smash_saved, smash_saved

/* The same through the frame pointer. */
        .globl smash_frame
smash_frame:
        push %ebp
        mov %esp, %ebp
        push %esi
        mov $9, %esi
        movl $0x77, -4(%ebp)
        pop %esi
        pop %ebp
        ret
        case case_smash_frame, smash_frame

/* Pops in the wrong order: EBX and ESI trade values. */
        .globl swapped
swapped:
        push %ebx
        push %esi
        pop %ebx
        pop %esi
        ret
        case case_swapped, swapped

/* Keeps nothing itself; its callee writes EBX. */
        .globl nested
nested:
        push %edi
        call writes_ebx
        pop %edi
        ret
        case case_nested, nested

/* Jumps on to a function that writes EBX. */
        .globl tail
tail:
        jmp writes_ebx
        case case_tail, tail

/* Pushes EBX as the argument of a cdecl callee that writes its argument, then pops it back. */
        .globl modify_arg
modify_arg:
        movl $0x99, 4(%esp)
        ret
        .globl arg_wrapper
arg_wrapper:
        push %ebx
        call modify_arg
        pop %ebx
        ret
        case case_arg, arg_wrapper

/* Calls through a register: nothing is known of the callee. */
        .globl indirect
indirect:
        mov $writes_ebx, %eax
        call *%eax
        ret
        case case_indirect, indirect

/* Recursion that saves and restores EBX on every level. */
        .globl recurse
recurse:
        push %ebx
        mov 8(%esp), %ebx
        test %ebx, %ebx
        jz 1f
        lea -1(%ebx), %eax
        push %eax
        call recurse
        add $4, %esp
1:      pop %ebx
        ret
        .globl recursive_5
recursive_5:
        push $5
        call recurse
        add $4, %esp
        ret
        case case_recursive, recursive_5

/* Mutual recursion in which one side writes ESI at the bottom. */
        .globl ping
ping:
        mov 4(%esp), %eax
        test %eax, %eax
        jnz 1f
        mov $0xab, %esi
        ret
1:      dec %eax
        push %eax
        call pong
        add $4, %esp
        ret
        .globl pong
pong:
        push %esi
        mov 8(%esp), %eax
        test %eax, %eax
        jz 1f
        dec %eax
        push %eax
        call ping
        add $4, %esp
1:      pop %esi
        ret
        .globl ping_0
ping_0:
        push $0
        call ping
        add $4, %esp
        ret
        case case_mutual, ping_0

/* Loses track of ESP (aligns it) and finds it again through EBP; writes EBX meanwhile. */
        .globl realign
realign:
        push %ebp
        mov %esp, %ebp
        and $-16, %esp
        sub $16, %esp
        mov $0x5a, %ebx
        leave
        ret
        case case_realign, realign

        .globl popad_restores
popad_restores:
        pushal
        mov $1, %ebx
        mov $2, %esi
        mov $3, %edi
        mov $4, %ebp
        popal
        ret
        case case_popad, popad_restores

        .globl xchg_back
xchg_back:
        xchg %ebx, %esi
        xchg %esi, %ebx
        ret
        case case_xchg, xchg_back

/* Pops its two arguments on return; the caller's ESP moves by them. */
        .globl stdcall_sum
stdcall_sum:
        push %ebx
        mov 8(%esp), %ebx
        add 12(%esp), %ebx
        mov %ebx, %eax
        pop %ebx
        ret $8
        .globl stdcall_pair
stdcall_pair:
        push $1
        push $2
        call stdcall_sum
        ret
        case case_stdcall, stdcall_pair

/* Writes the saved word through another register that holds its address. */
        .globl lea_slot
lea_slot:
        push %ebx
        lea (%esp), %eax
        movl $0x42, (%eax)
        pop %ebx
        ret
        case case_lea_slot, lea_slot

/* Writes only the low byte. */
        .globl byte_write
byte_write:
        mov $7, %bl
        ret
        case case_byte, byte_write

/* A pointer walks a local buffer and runs one word past it, over the saved EBX. */
        .globl walk_smash
walk_smash:
        push %ebx
        sub $8, %esp
        lea (%esp), %eax
        mov $3, %ecx
1:      movl $0x31, (%eax)
        add $4, %eax
        dec %ecx
        jnz 1b
        add $8, %esp
        pop %ebx
        ret
        case case_walk, walk_smash

/* REPNE SCASB steps EDI to one past the zero byte it finds; nothing else writes EDI, and nothing
   restores it. The caller reads EDI after the call. */
        .globl scas_zero
scas_zero:
        xor %eax, %eax
        mov $-1, %ecx
        cld
        repne scasb
        ret
        .globl case_scas
case_scas:
        mov $0x11111111, %ebx
        mov $0x22222222, %esi
        mov $scas_text, %edi
        mov $0x44444444, %ebp
        call scas_zero
        mov %edi, %eax
        ret
        .globl scas_text
scas_text:
        .byte 1, 2, 3, 0

/* Saves EBX and hands the saved word's address to a callee that writes it: the pop restores what the
   callee wrote, and the caller reads EBX after the call. The address goes in a register ... */
        .globl write_through_ecx
write_through_ecx:
        movl $0x24, (%ecx)
        ret
        .globl hand_slot
hand_slot:
        push %ebx
        mov %esp, %ecx
        call write_through_ecx
        pop %ebx
        ret
        .globl case_handed
case_handed:
        mov $0x11111111, %ebx
        call hand_slot
        mov %ebx, %eax
        ret

/* ... or as a pushed argument (PUSH ESP). */
        .globl write_through_arg
write_through_arg:
        mov 4(%esp), %eax
        movl $0x25, (%eax)
        ret
        .globl push_slot
push_slot:
        push %ebx
        push %esp
        call write_through_arg
        add $4, %esp
        pop %ebx
        ret
        .globl case_pushed_esp
case_pushed_esp:
        mov $0x11111111, %ebx
        call push_slot
        mov %ebx, %eax
        ret

/* ... or as the address of the callee's own argument, which its caller pushed from EBX: the callee hands
   that address on, and its callee writes the argument. */
        .globl write_through_edx
write_through_edx:
        movl $0x26, (%edx)
        ret
        .globl hand_arg
hand_arg:
        lea 4(%esp), %edx
        call write_through_edx
        ret
        .globl arg_address
arg_address:
        push %ebx
        call hand_arg
        pop %ebx
        ret
        .globl case_arg_address
case_arg_address:
        mov $0x11111111, %ebx
        call arg_address
        mov %ebx, %eax
        ret

/* ... also when the callee jumps on to it (a tail call) with the address in a register. */
        .globl hand_arg_on
hand_arg_on:
        lea 4(%esp), %edx
        jmp write_through_edx
        .globl arg_address_tail
arg_address_tail:
        push %ebx
        call hand_arg_on
        pop %ebx
        ret
        .globl case_arg_tail
case_arg_tail:
        mov $0x11111111, %ebx
        call arg_address_tail
        mov %ebx, %eax
        ret

/* ... also when the address it hands on is its argument's on one path and a local's on the other. */
        .globl hand_arg_or_local
hand_arg_or_local:
        sub $8, %esp
        mov %esp, %edx
        test %ecx, %ecx
        jz 1f
        lea 12(%esp), %edx
1:      call write_through_edx
        add $8, %esp
        ret
        .globl arg_address_either
arg_address_either:
        push %ebx
        mov $1, %ecx
        call hand_arg_or_local
        pop %ebx
        ret
        .globl case_arg_either
case_arg_either:
        mov $0x11111111, %ebx
        call arg_address_either
        mov %ebx, %eax
        ret

/* A stack address kept in a global comes back through an MMX register and is written through: the
   callee's saved EBX changes, and its caller's caller reads EBX after the call. */
        .globl mmx_global_write
mmx_global_write:
        push %ebx
        mov %esp, mmx_word
        movd mmx_word, %mm0
        movd %mm0, %eax
        movl $0x27, (%eax)
        emms
        pop %ebx
        ret
        .globl case_mmx_global
case_mmx_global:
        mov $0x11111111, %ebx
        call mmx_global_write
        mov %ebx, %eax
        ret

        .data
        .p2align 2
mmx_word:
        .long 0
