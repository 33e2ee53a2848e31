# One labelled instruction per case of the decoder's table test.
        .text
target:
        nop
# Unconditional jumps
jmp_rel8:       jmp target
jmp_rel32:      {disp32} jmp target
jmp_rel8_16:    data16 jmp target
jmp_rm32_reg:   jmp *%eax
jmp_rm32_mem:   jmp *table(,%eax,4)
jmp_rm16:       jmpw *%ax
jmp_m1632:      ljmp *(%eax)
jmp_m1616:      ljmpw *(%eax)
jmp_ptr1632:    ljmp $0x8, $target
jmp_ptr1616:    ljmpw $0x8, $0x1234
# Conditional jumps: every condition, short and near
jo_8:   jo target
jno_8:  jno target
jb_8:   jb target
jae_8:  jae target
je_8:   je target
jne_8:  jne target
jbe_8:  jbe target
ja_8:   ja target
js_8:   js target
jns_8:  jns target
jp_8:   jp target
jnp_8:  jnp target
jl_8:   jl target
jge_8:  jge target
jle_8:  jle target
jg_8:   jg target
ja_32:  {disp32} ja target
ja_8_16:  data16 ja target
ja_16:  data16 {disp32} ja target
loop_ecx:   loop target
loope_ecx:  loope target
loopne_ecx: loopne target
loop_cx:    addr16 loop target
jecxz_8:    jecxz target
jcxz_8:     jcxz target
# Calls
call_rel32:   call target
call_rel16:   callw target
call_rm32:    call *%eax
call_m32:     call *0x12345678
call_m1632:   lcall *(%eax)
call_m1616:   lcallw *(%eax)
call_ptr1632: lcall $0x8, $target
sysenter_:    sysenter
# Returns
ret_:         ret
ret_imm:      ret $8
ret_16:       retw
retf_:        lret
retf_imm:     lret $4
iretd_:       iret
iretw_:       iretw
sysexit_:     sysexit
rsm_:         rsm
# Interrupts and traps
int3_:        int3
# gas always encodes "int $3" as the one-byte INT3; the two-byte form is spelled out.
int_3:        .byte 0xcd, 0x03
int_2d:       int $0x2d
into_:        into
int1_:        int1
hlt_:         hlt
ud2_:         ud2
ud1_:         ud1 (%eax),%eax
ud0_:         ud0 (%eax),%eax
# Stack
push_imm32:   push $0x12345678
push_imm8:    push $-1
push_imm16:   pushw $0x1234
push_r32:     push %ebx
push_r16:     pushw %bx
push_rm32:    pushl 8(%esp)
push_fs:      push %fs
pop_r32:      pop %ecx
pop_r16:      pop %cx
pop_rm32:     popl (%eax)
pushad_:      pushal
pusha_:       pushaw
popad_:       popal
pushfd_:      pushfl
popfd_:       popfl
enter_0:      enter $16, $0
enter_2:      enter $8, $2
leave_:       leave
# Moves
mov_r32_imm32:  mov $0x12345678, %eax
mov_rm32_imm32: movl $0x12345678, 4(%ebx)
mov_rm16_sreg:  mov %ds, %ax
mov_r32m16_sreg: mov %ds, %eax
mov_sreg_rm16:  data16 mov %ax, %ds
mov_sreg_r32m16: mov %eax, %ds
mov_r32_cr:     mov %cr0, %eax
mov_cr_r32:     mov %eax, %cr0
mov_r32_dr:     mov %dr7, %eax
mov_dr_r32:     mov %eax, %dr7
# Comparisons
cmp_eax_imm32:  cmp $0x12345678, %eax
cmp_rm32_imm32: cmp $0x12345678, %ebx
cmp_rm32_imm8:  cmp $-1, %ebx
cmp_rm32_r32:   cmp %ebx, %eax
cmp_r32_rm32:   {load} cmp %ebx, %eax
movzx_r32_rm8:  movzbl 0x100(%edx), %eax
bswap_32:       bswap %eax
bswap_16:       data16 bswap %eax
xlat_32:        xlat
xlat_16:        addr16 xlat
# Flags
add_:         add %ebx, %eax
adc_:         adc %ebx, %eax
inc_:         inc %eax
clc_:         clc
stc_:         stc
cmc_:         cmc
cld_:         cld
std_:         std
sahf_:        sahf
lahf_:        lahf
bt_:          bt %ebx, %eax
seta_:        seta %al
cmovbe_:      cmovbe %ebx, %eax
rep_movsb:    rep movsb
repe_cmpsb:   repe cmpsb
repne_scasb:  repne scasb
rep_stosd:    rep stosl
lock_add:     lock addl %eax, (%ebx)
fs_load:      mov %fs:0x18, %eax
shl_0:        shl $0, %eax
shl_32:       shl $32, %eax
shl_4:        shl $4, %eax
shl_1:        shl %eax
shl_cl:       shl %cl, %eax
sar_64:       sar $64, %al
rcl_1:        rcl $1, %eax
rcr_32:       rcr $32, %eax
shld_0:       shld $0, %ebx, %eax
shld_3:       shld $3, %ebx, %eax
shrd_cl:      shrd %cl, %ebx, %eax
fcomi_:       fcomi %st(1), %st
fcmovb_:      fcmovb %st(1), %st
# Names
cmpxchg8b_:   cmpxchg8b (%esi)
fnstsw_:      fnstsw %ax
fwait_:       fwait
cli_:         cli
sti_:         sti
wbinvd_:      wbinvd
in_dx:        in (%dx), %al
out_imm:      out %eax, $0x80
pause_:       pause
# Later processors reinterpret or add these; the guest processor does not.
tzcnt_:       tzcnt %ecx, %eax
lzcnt_:       lzcnt %ecx, %eax
endbr32_:     endbr32
paddb_mmx:    paddb %mm1, %mm0
addps_:       addps %xmm1, %xmm0
sfence_:      sfence
paddq_sse2:   paddq %xmm1, %xmm0
paddb_sse2:   paddb %xmm1, %xmm0
lfence_:      lfence
popcnt_:      popcnt %ecx, %eax
movbe_:       movbe (%ecx), %eax
xend_:        xend
vaddps_:      vaddps %xmm2, %xmm1, %xmm0
# Operands
mov_sib:      mov 0x10(%ebx,%esi,4), %eax
lea_:         lea -8(%ebp), %edx
mov_abs:      mov 0x12345678, %al
imul3:        imul $-3, %ecx, %edx
table:
        .long target, target
end_of_code:
