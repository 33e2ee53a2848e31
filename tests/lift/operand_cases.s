# Operand-text and ALU cases, one instruction per 16-byte slot: slot N starts at offset N * 16.
        .intel_syntax noprefix
        .text
        .macro CASE n
        .org \n * 16
        .endm

CASE 0;  mov ah, 5
CASE 1;  mov ax, word ptr [esi]
CASE 2;  mov dword ptr [ebx+4], ecx
CASE 3;  mov eax, dword ptr gs:[0]
CASE 4;  .byte 0x67, 0x8b, 0x00            # mov eax, [bx+si] (16-bit addressing)
CASE 5;  mov eax, dword ptr [esp-1]
CASE 6;  .byte 0x8b, 0x84, 0x24, 0xff, 0xff, 0xff, 0xff   # mov eax, [esp+0FFFFFFFFh]
CASE 7;  mov eax, dword ptr [ebp-8]
CASE 8;  mov eax, dword ptr [eax+ecx*4+0x10]
CASE 9;  mov eax, dword ptr ds:[0x12345678]
CASE 10; mov eax, dword ptr fs:[0]
CASE 11; mov eax, dword ptr fs:[0x18]
CASE 12; push -1
CASE 13; mov eax, dword ptr [ebx+0x80000000]
CASE 14; mov al, byte ptr [esi+ecx]
CASE 15; mov word ptr [edi+ebx*2-0x20], dx
CASE 16; movq mm0, qword ptr [eax]
CASE 17; add al, 5
CASE 18; add ax, -3
CASE 19; add eax, 0x12345678
CASE 20; mov byte ptr [edx], bh
CASE 21; mov eax, dword ptr es:[edi+ebp*8]
CASE 22; mov cr0, eax
CASE 23; mov byte ptr [esi], 0xf0
# ALU
CASE 32; add eax, ecx
CASE 33; add ax, cx
CASE 34; add dword ptr [ebp-8], eax
CASE 35; cmp eax, ecx
CASE 36; test eax, eax
CASE 37; xor eax, eax
CASE 38; neg al
CASE 39; not byte ptr [esi]
CASE 40; inc eax
CASE 41; dec cl
CASE 42; adc edx, 0x10
CASE 43; sbb bl, bh
CASE 44; or word ptr fs:[0x20], 0x8000
CASE 45; and eax, dword ptr gs:[4]
CASE 46; cmp byte ptr [eax], 0
CASE 47; sub esp, 0x10
# Register forms for the differential test against the processor: slot 64 onwards.
CASE 64; add eax, ecx
CASE 65; add ax, cx
CASE 66; add al, cl
CASE 67; adc eax, ecx
CASE 68; adc ax, cx
CASE 69; adc al, cl
CASE 70; sub eax, ecx
CASE 71; sub ax, cx
CASE 72; sub al, cl
CASE 73; sbb eax, ecx
CASE 74; sbb ax, cx
CASE 75; sbb al, cl
CASE 76; cmp eax, ecx
CASE 77; cmp ax, cx
CASE 78; cmp al, cl
CASE 79; and eax, ecx
CASE 80; and ax, cx
CASE 81; and al, cl
CASE 82; or eax, ecx
CASE 83; or ax, cx
CASE 84; or al, cl
CASE 85; xor eax, ecx
CASE 86; xor ax, cx
CASE 87; xor al, cl
CASE 88; test eax, ecx
CASE 89; test ax, cx
CASE 90; test al, cl
CASE 91; inc eax
CASE 92; inc ax
CASE 93; inc al
CASE 94; dec eax
CASE 95; dec ax
CASE 96; dec al
CASE 97; neg eax
CASE 98; neg ax
CASE 99; neg al
CASE 100; not eax
CASE 101; not ax
CASE 102; not al
CASE 103; add ah, ch
CASE 104; sbb ah, cl
CASE 105; neg ah
# Forms that give no operand text.
CASE 110; jmp .+0x40
CASE 111; call .+0x100
CASE 112; movsb
CASE 113; stos dword ptr es:[edi], eax
