// The one place that knows the x86 decoder library. Everything the recompiler learns about a guest
// instruction (its form, mnemonic, flow, condition, flags, stack effect, operands and text) comes
// through the project-owned types below, so the library can be swapped without touching discovery or
// the lifter.
//
// Decoding follows the guest's processor, a Pentium III class CPU in 32-bit protected mode with a
// 32-bit stack: encodings that later processors reinterpret decode as the Pentium III ran them
// (F3 0F BC/BD are REP BSF/BSR, not TZCNT/LZCNT; the widened NOP space stays NOP instead of MPX,
// CET or CLDEMOTE), and instructions of later extensions (SSE2 and up, AVX, RTM, ...) do not decode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvex {

// ---------------------------------------------------------------------------------------------
// Flags

// A set of the seven guest flags the recompiler tracks; bit 7 is never set.
using FlagSet = uint8_t;
inline constexpr FlagSet kFlagCF = 1;
inline constexpr FlagSet kFlagPF = 2;
inline constexpr FlagSet kFlagAF = 4;
inline constexpr FlagSet kFlagZF = 8;
inline constexpr FlagSet kFlagSF = 16;
inline constexpr FlagSet kFlagOF = 32;
inline constexpr FlagSet kFlagDF = 64;
inline constexpr FlagSet kAllFlags = 127;

// ---------------------------------------------------------------------------------------------
// Registers

// Register ids. The general-purpose registers of each width are in encoding order
// (A, C, D, B, SP, BP, SI, DI; for bytes AL, CL, DL, BL, AH, CH, DH, BH).
enum class Reg : uint8_t {
    None,
    AL, CL, DL, BL, AH, CH, DH, BH,
    AX, CX, DX, BX, SP, BP, SI, DI,
    EAX, ECX, EDX, EBX, ESP, EBP, ESI, EDI,
    ES, CS, SS, DS, FS, GS,
    ST0, ST1, ST2, ST3, ST4, ST5, ST6, ST7,
    MM0, MM1, MM2, MM3, MM4, MM5, MM6, MM7,
    XMM0, XMM1, XMM2, XMM3, XMM4, XMM5, XMM6, XMM7,
    CR0, CR1, CR2, CR3, CR4, CR5, CR6, CR7, CR8, CR9, CR10, CR11, CR12, CR13, CR14, CR15,
    DR0, DR1, DR2, DR3, DR4, DR5, DR6, DR7, DR8, DR9, DR10, DR11, DR12, DR13, DR14, DR15,
    EIP, EFLAGS, MXCSR, X87Control, X87Status, X87Tag, GDTR, LDTR, IDTR, TR,
    Other,  // any register of the decoder outside this list (never a general-purpose one)
};

enum class RegClass : uint8_t { None, Gpr8, Gpr16, Gpr32, Segment, X87, Mmx, Xmm, Control, Debug, Other };

RegClass reg_class(Reg r);
// Width in bits (8, 16, 32, 64 for MMX, 80 for x87, 128 for XMM; 0 for None/Other).
unsigned reg_bits(Reg r);
// Index 0..7 of the full 32-bit register (EAX 0 ... EDI 7) that a general-purpose register is part
// of (AH and AL both give 0); -1 for every other register.
int gpr_index(Reg r);
// The 32-bit register containing a general-purpose register (AH -> EAX); None for the rest.
Reg full_gpr(Reg r);
bool is_high_byte(Reg r);  // AH, CH, DH, BH
// Lower-case Intel name ("eax", "ah", "fs", "st0", "mm1", "xmm2", "cr0", "dr7").
const char* reg_name(Reg r);

// ---------------------------------------------------------------------------------------------
// Mnemonics: one per mnemonic of the guest processor, named as output shows them (first letter
// upper case, the rest lower case; conditional forms by their primary names).

#define TARVEX_MNEMONICS(X) \
    X(Aaa) X(Aad) X(Aam) X(Aas) X(Adc) X(Add) X(Addps) X(Addss) X(And) X(Andnps) X(Andps) X(Arpl) X(Bound) \
    X(Bsf) X(Bsr) X(Bswap) X(Bt) X(Btc) X(Btr) X(Bts) X(Call) X(Cbw) X(Cdq) X(Clc) X(Cld) X(Cli) X(Clts) X(Cmc) \
    X(Cmova) X(Cmovae) X(Cmovb) X(Cmovbe) X(Cmove) X(Cmovg) X(Cmovge) X(Cmovl) X(Cmovle) X(Cmovne) X(Cmovno) \
    X(Cmovnp) X(Cmovns) X(Cmovo) X(Cmovp) X(Cmovs) X(Cmp) X(Cmpps) X(Cmpsb) X(Cmpsd) X(Cmpss) X(Cmpsw) \
    X(Cmpxchg) X(Cmpxchg8b) X(Comiss) X(Cpuid) X(Cvtpi2ps) X(Cvtps2pi) X(Cvtsi2ss) X(Cvtss2si) X(Cvttps2pi) \
    X(Cvttss2si) X(Cwd) X(Cwde) X(Daa) X(Das) X(Dec) X(Div) X(Divps) X(Divss) X(Emms) X(Enter) X(F2xm1) X(Fabs) \
    X(Fadd) X(Faddp) X(Fbld) X(Fbstp) X(Fchs) X(Fcmovb) X(Fcmovbe) X(Fcmove) X(Fcmovnb) X(Fcmovnbe) X(Fcmovne) \
    X(Fcmovnu) X(Fcmovu) X(Fcom) X(Fcomi) X(Fcomip) X(Fcomp) X(Fcompp) X(Fcos) X(Fdecstp) X(Fdisi8087_nop) \
    X(Fdiv) X(Fdivp) X(Fdivr) X(Fdivrp) X(Feni8087_nop) X(Ffree) X(Ffreep) X(Fiadd) X(Ficom) X(Ficomp) X(Fidiv) \
    X(Fidivr) X(Fild) X(Fimul) X(Fincstp) X(Fist) X(Fistp) X(Fisub) X(Fisubr) X(Fld) X(Fld1) X(Fldcw) X(Fldenv) \
    X(Fldl2e) X(Fldl2t) X(Fldlg2) X(Fldln2) X(Fldpi) X(Fldz) X(Fmul) X(Fmulp) X(Fnclex) X(Fninit) X(Fnop) \
    X(Fnsave) X(Fnstcw) X(Fnstenv) X(Fnstsw) X(Fpatan) X(Fprem) X(Fprem1) X(Fptan) X(Frndint) X(Frstor) \
    X(Fscale) X(Fsetpm287_nop) X(Fsin) X(Fsincos) X(Fsqrt) X(Fst) X(Fstp) X(Fstpnce) X(Fsub) X(Fsubp) X(Fsubr) \
    X(Fsubrp) X(Ftst) X(Fucom) X(Fucomi) X(Fucomip) X(Fucomp) X(Fucompp) X(Fxam) X(Fxch) X(Fxrstor) X(Fxsave) \
    X(Fxtract) X(Fyl2x) X(Fyl2xp1) X(Hlt) X(Idiv) X(Imul) X(In) X(Inc) X(Insb) X(Insd) X(Insw) X(Int) X(Int1) \
    X(Int3) X(Into) X(Invd) X(Invlpg) X(Iret) X(Iretd) X(Ja) X(Jae) X(Jb) X(Jbe) X(Jcxz) X(Je) X(Jecxz) X(Jg) \
    X(Jge) X(Jl) X(Jle) X(Jmp) X(Jne) X(Jno) X(Jnp) X(Jns) X(Jo) X(Jp) X(Js) X(Lahf) X(Lar) X(Ldmxcsr) X(Lds) \
    X(Lea) X(Leave) X(Les) X(Lfs) X(Lgdt) X(Lgs) X(Lidt) X(Lldt) X(Lmsw) X(Lodsb) X(Lodsd) X(Lodsw) X(Loop) \
    X(Loope) X(Loopne) X(Lsl) X(Lss) X(Ltr) X(Maskmovq) X(Maxps) X(Maxss) X(Minps) X(Minss) X(Mov) X(Movaps) \
    X(Movd) X(Movhlps) X(Movhps) X(Movlhps) X(Movlps) X(Movmskps) X(Movntps) X(Movntq) X(Movq) X(Movsb) X(Movsd) \
    X(Movss) X(Movsw) X(Movsx) X(Movups) X(Movzx) X(Mul) X(Mulps) X(Mulss) X(Neg) X(Nop) X(Not) X(Or) X(Orps) \
    X(Out) X(Outsb) X(Outsd) X(Outsw) X(Packssdw) X(Packsswb) X(Packuswb) X(Paddb) X(Paddd) X(Paddsb) X(Paddsw) \
    X(Paddusb) X(Paddusw) X(Paddw) X(Pand) X(Pandn) X(Pavgb) X(Pavgw) X(Pcmpeqb) X(Pcmpeqd) X(Pcmpeqw) \
    X(Pcmpgtb) X(Pcmpgtd) X(Pcmpgtw) X(Pextrw) X(Pinsrw) X(Pmaddwd) X(Pmaxsw) X(Pmaxub) X(Pminsw) X(Pminub) \
    X(Pmovmskb) X(Pmulhuw) X(Pmulhw) X(Pmullw) X(Pop) X(Popa) X(Popad) X(Popf) X(Popfd) X(Por) X(Prefetch) \
    X(Prefetchnta) X(Prefetcht0) X(Prefetcht1) X(Prefetcht2) X(Prefetchw) X(Psadbw) X(Pshufw) X(Pslld) X(Psllq) \
    X(Psllw) X(Psrad) X(Psraw) X(Psrld) X(Psrlq) X(Psrlw) X(Psubb) X(Psubd) X(Psubsb) X(Psubsw) X(Psubusb) \
    X(Psubusw) X(Psubw) X(Punpckhbw) X(Punpckhdq) X(Punpckhwd) X(Punpcklbw) X(Punpckldq) X(Punpcklwd) X(Push) \
    X(Pusha) X(Pushad) X(Pushf) X(Pushfd) X(Pxor) X(Rcl) X(Rcpps) X(Rcpss) X(Rcr) X(Rdmsr) X(Rdpmc) X(Rdtsc) \
    X(Ret) X(Retf) X(Rol) X(Ror) X(Rsm) X(Rsqrtps) X(Rsqrtss) X(Sahf) X(Salc) X(Sar) X(Sbb) X(Scasb) X(Scasd) \
    X(Scasw) X(Seta) X(Setae) X(Setb) X(Setbe) X(Sete) X(Setg) X(Setge) X(Setl) X(Setle) X(Setne) X(Setno) \
    X(Setnp) X(Setns) X(Seto) X(Setp) X(Sets) X(Sfence) X(Sgdt) X(Shl) X(Shld) X(Shr) X(Shrd) X(Shufps) X(Sidt) \
    X(Sldt) X(Smsw) X(Sqrtps) X(Sqrtss) X(Stc) X(Std) X(Sti) X(Stmxcsr) X(Stosb) X(Stosd) X(Stosw) X(Str) X(Sub) \
    X(Subps) X(Subss) X(Sysenter) X(Sysexit) X(Test) X(Ucomiss) X(Ud0) X(Ud1) X(Ud2) X(Unpckhps) X(Unpcklps) \
    X(Verr) X(Verw) X(Wait) X(Wbinvd) X(Wrmsr) X(Xadd) X(Xchg) X(Xlatb) X(Xor) X(Xorps)

enum class Mnemonic : uint16_t {
    Invalid,
#define TARVEX_MNEMONIC_ENUM(name) name,
    TARVEX_MNEMONICS(TARVEX_MNEMONIC_ENUM)
#undef TARVEX_MNEMONIC_ENUM
    Count
};

// "Mov", "Int3", "Cmpxchg8b", "Pushad", "Retf", "Ja"; "INVALID" for Invalid.
const char* mnemonic_name(Mnemonic m);

// ---------------------------------------------------------------------------------------------
// Instruction forms: the encodings that discovery and the lifter tell apart. Every other
// instruction has the form Other and is told apart by its mnemonic and operands.

enum class Form : uint8_t {
    Other,
    // Unconditional jumps. _32/_16: operand size (16-bit forms truncate EIP to 16 bits).
    Jmp_rel8_32, Jmp_rel32_32, Jmp_rel8_16, Jmp_rel16,
    Jmp_rm32, Jmp_rm16, Jmp_m1632, Jmp_m1616, Jmp_ptr1632, Jmp_ptr1616,
    // Jcc (the mnemonic names the condition).
    Jcc_rel8_32, Jcc_rel32_32, Jcc_rel8_16, Jcc_rel16,
    // LOOP, LOOPE, LOOPNE, JCXZ and JECXZ (the mnemonic tells which): operand size, then the counter
    // register the address size selects.
    Loopcc_rel8_32_ECX, Loopcc_rel8_16_ECX, Loopcc_rel8_32_CX, Loopcc_rel8_16_CX,
    // Calls.
    Call_rel32_32, Call_rel16, Call_rm32, Call_rm16, Call_m1632, Call_m1616, Call_ptr1632, Call_ptr1616,
    // Returns: near (Ret) and far (Retf), with and without the imm16 pop count, by operand size.
    Ret_32, Ret_imm16_32, Ret_16, Ret_imm16_16,
    Retf_32, Retf_imm16_32, Retf_16, Retf_imm16_16,
    Iretd, Iretw,
    // Interrupts.
    Int3, Int_imm8, Into, Int1,
    // Stack.
    Push_imm32, Push_imm8_32, Push_imm16, Push_imm8_16, Push_r32, Push_r16, Push_rm32, Push_rm16,
    Push_Sreg32, Push_Sreg16,
    Pop_r32, Pop_r16, Pop_rm32, Pop_rm16, Pop_Sreg32, Pop_Sreg16,
    Enter_32, Enter_16, Leave_32, Leave_16,
    // Moves with a 32-bit immediate, and the system moves.
    Mov_r32_imm32, Mov_rm32_imm32,
    Mov_rm16_Sreg, Mov_r32m16_Sreg, Mov_Sreg_rm16, Mov_Sreg_r32m16,
    Mov_r32_cr, Mov_r32_dr, Mov_cr_r32, Mov_dr_r32,
    // Comparisons with a 32-bit operand size.
    Cmp_EAX_imm32, Cmp_rm32_imm32, Cmp_rm32_imm8, Cmp_rm32_r32, Cmp_r32_rm32,
    // Zero extension of a byte into a 32-bit register.
    Movzx_r32_rm8,
    // Byte swap and table lookup by operand/address size.
    Bswap_r32, Bswap_r16, Xlatb_32, Xlatb_16,
    Count
};

// The form's code name: "Jmp_ptr1632", "Jmp_m1632", "Mov_r32_cr", "Other".
const char* form_name(Form f);

// ---------------------------------------------------------------------------------------------
// Flow-control class, as the decoder derives it from the instruction.
enum class Flow : uint8_t {
    Next,                 // runs on into the following instruction
    UnconditionalBranch,  // JMP rel / JMP ptr16:xx
    IndirectBranch,       // JMP r/m, JMP m16:xx
    ConditionalBranch,    // Jcc, LOOP, LOOPE, LOOPNE, JCXZ, JECXZ
    Return,               // RET, RETF, IRET, SYSEXIT, RSM
    Call,                 // CALL rel, CALL ptr16:xx, SYSENTER
    IndirectCall,         // CALL r/m, CALL m16:xx
    Interrupt,            // INT3, INT imm8, INTO, INT1
    Exception,            // UD0, UD1, UD2
};
const char* flow_name(Flow f);  // "Next", "UnconditionalBranch", ...

// x86 condition codes (Jcc, SETcc, CMOVcc, FCMOVcc use their subset).
enum class Cond : uint8_t { None, O, NO, B, AE, E, NE, BE, A, S, NS, P, NP, L, GE, LE, G };
// "o", "no", "b", "ae", "e", "ne", "be", "a", "s", "ns", "p", "np", "l", "ge", "le", "g"; "" for None.
const char* cond_name(Cond c);

// Prefix bits of DecodedInstruction::prefixes.
inline constexpr uint8_t kPrefixLock = 1;
inline constexpr uint8_t kPrefixRep = 2;    // F3 (REP / REPE)
inline constexpr uint8_t kPrefixRepne = 4;  // F2 (REPNE)

enum class OperandKind : uint8_t { None, Register, Memory, Immediate, Pointer };

// Access bits of an operand.
inline constexpr uint8_t kAccessRead = 1;
inline constexpr uint8_t kAccessWrite = 2;
inline constexpr uint8_t kAccessCondRead = 4;
inline constexpr uint8_t kAccessCondWrite = 8;

// ---------------------------------------------------------------------------------------------
// The compact record discovery keeps for every instruction (the Program holds about a million).
// Operand details are not kept: `detail` decodes the stored bytes again.
struct DecodedInstruction {
    uint32_t address = 0;     // guest address of the first byte
    uint32_t target = 0;      // near-branch target (low 16 bits for 16-bit operand size), the offset
                              // of a far pointer operand; 0 otherwise
    uint32_t immediate = 0;   // the first immediate operand as the instruction uses it: sign-extended
                              // where the processor extends it, truncated to the operand size; 0 if none
    int32_t stack_change = 0; // change of ESP (PUSH r32 -4, RET 8 +12); 0 when not a constant
    Mnemonic mnemonic = Mnemonic::Invalid;
    Form form = Form::Other;
    Flow flow = Flow::Next;
    Cond cond = Cond::None;
    FlagSet flags_read = 0;     // flags the instruction reads
    FlagSet flags_changed = 0;  // flags it may change (written, cleared, set or left undefined);
                                // a shift or rotate by an immediate count that masks to 0 reads and
                                // changes nothing
    uint8_t length = 0;         // decoded length in bytes (1..15)
    uint8_t operand_bits = 32;  // effective operand size: 8, 16 or 32 (other sizes: the operand's)
    uint8_t address_bits = 32;  // 16 or 32
    uint8_t prefixes = 0;       // kPrefix* bits
    uint8_t gprs_written = 0;   // bit i set: the instruction writes (maybe conditionally) the
                                // 32-bit register with gpr_index i or a part of it
    bool int2d_skip = false;    // INT 0x2D whose following byte 0xCC belongs to it (set by decode_at)
    Reg segment_override = Reg::None;
    uint8_t operand_count = 0;  // number of visible operands (at most 4)
    std::array<OperandKind, 4> operand_kinds{};  // kinds of the visible operands
    std::array<uint8_t, 15> bytes{};             // the encoding (first `length` bytes)

    uint32_t next() const { return address + length; }
    // Where flow goes on after this instruction: next(), or one byte later after INT 0x2D + CC.
    uint32_t following() const { return next() + (int2d_skip ? 1u : 0u); }
};

// ---------------------------------------------------------------------------------------------
// Full operand information, for the lifter and for pattern matching in discovery.

struct MemoryOperand {
    Reg segment = Reg::None;  // effective segment (DS, SS, ES, FS, ...)
    Reg base = Reg::None;
    Reg index = Reg::None;
    uint8_t scale = 0;        // 0 without index, else 1, 2, 4 or 8
    int32_t disp = 0;         // displacement (0 when absent); the address wraps modulo 2^32
    bool has_disp = false;
};

struct Operand {
    OperandKind kind = OperandKind::None;
    uint8_t access = 0;      // kAccess* bits
    uint16_t bits = 0;       // operand size in bits (memory: the size accessed, e.g. 48 for m16:32)
    bool is_explicit = true; // encoded in the instruction (false: implied by the opcode, like the AL
                             // of IN AL, DX or the 1 of SHL EAX, 1)
    Reg reg = Reg::None;     // Register
    MemoryOperand mem;       // Memory
    uint32_t imm = 0;        // Immediate: value as the instruction uses it (see immediate above);
                             // Pointer: the offset
    uint8_t imm_bits = 0;    // Immediate: encoded size in bits (8, 16, 32)
    bool imm_signed = false; // Immediate: sign-extended by the processor
    uint16_t selector = 0;   // Pointer: the segment selector
};

struct InstructionDetail {
    DecodedInstruction insn;
    std::array<Operand, 4> operands{};  // the visible operands, insn.operand_count of them
    // Registers read and written by the instruction, visible and hidden operands together, as bit
    // masks over gpr_index (the 32-bit register containing it).
    uint8_t gprs_read = 0;
    uint8_t gprs_written = 0;

    const Operand& op(unsigned i) const { return operands[i]; }
    // The memory operand among the visible ones, if any.
    const Operand* memory_operand() const;
};

// ---------------------------------------------------------------------------------------------
// Decoding

// Decodes one instruction from `bytes` at guest address `address` in the guest's 32-bit mode.
// Nothing when the bytes are not a valid instruction of the guest processor, or when the
// instruction needs more bytes than given.
std::optional<DecodedInstruction> decode_instruction(std::span<const uint8_t> bytes, uint32_t address);
std::optional<InstructionDetail> decode_detail(std::span<const uint8_t> bytes, uint32_t address);
// Full operand information of a compact record (decodes its stored bytes again).
InstructionDetail detail(const DecodedInstruction& insn);

// Intel-syntax text of the instruction, as the decoder library formats it by default
// ("mov eax, dword ptr [ebx+0x04]"); branch targets are absolute addresses.
std::string intel_text(const DecodedInstruction& insn);

// Convenience tests over the compact record.
bool is_string_instruction(Mnemonic m);  // MOVS, CMPS, STOS, LODS, SCAS, INS, OUTS (byte/word/dword)
bool is_shift_or_rotate(Mnemonic m);     // SHL, SAL, SHR, SAR, ROL, ROR, RCL, RCR
bool is_x87(Mnemonic m);                 // the x87 floating-point mnemonics (FCMOVcc, FCOMI.. included;
                                         // WAIT, FXSAVE and FXRSTOR excluded)

}  // namespace tarvex
