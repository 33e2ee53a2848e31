// The adapter between the decoder library (Zydis 4) and the project's instruction records.
#include "decode/decoder.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex {
namespace {

// ---------------------------------------------------------------------------------------------
// Decoder and formatter set up once; both are read-only afterwards, so any thread may use them.

struct Library {
    // Set up for 32-bit legacy mode with a 32-bit stack, and with the decoder modes the guest
    // processor lacks turned off.
    ZydisDecoder decoder;
    ZydisFormatter formatter;
    // One entry for each library mnemonic value up to ZYDIS_MNEMONIC_MAX_VALUE; Invalid marks
    // those with no counterpart here, and decode_into rejects those instructions.
    std::vector<Mnemonic> mnemonic_of;  // indexed by ZydisMnemonic

    Library();
};

// Mnemonics whose output name differs from the library's spelling beyond the capitalisation: the
// conditional forms go by their primary names, FWAIT is WAIT and XLAT is XLATB.
struct Rename {
    std::string_view library;
    Mnemonic ours;
};
// Applied after the names of kMnemonicNames, so an entry here replaces any match by spelling
// alone.
constexpr Rename kRenames[] = {
    {"jnbe", Mnemonic::Ja},         {"jnb", Mnemonic::Jae},         {"jz", Mnemonic::Je},
    {"jnz", Mnemonic::Jne},         {"jnle", Mnemonic::Jg},         {"jnl", Mnemonic::Jge},
    {"setnbe", Mnemonic::Seta},     {"setnb", Mnemonic::Setae},     {"setz", Mnemonic::Sete},
    {"setnz", Mnemonic::Setne},     {"setnle", Mnemonic::Setg},     {"setnl", Mnemonic::Setge},
    {"cmovnbe", Mnemonic::Cmova},   {"cmovnb", Mnemonic::Cmovae},   {"cmovz", Mnemonic::Cmove},
    {"cmovnz", Mnemonic::Cmovne},   {"cmovnle", Mnemonic::Cmovg},   {"cmovnl", Mnemonic::Cmovge},
    {"fwait", Mnemonic::Wait},      {"xlat", Mnemonic::Xlatb},
    // F3 90 is a NOP with an ignored REP prefix on the guest processor (later ones pause in it).
    {"pause", Mnemonic::Nop},
};

// Index 0 is INVALID, then one name per TARVEX_MNEMONICS entry. Both the Library constructor and
// mnemonic_name read entry i as the name of Mnemonic i; the static_assert checks only that the
// count matches.
constexpr const char* kMnemonicNames[] = {
    "INVALID",
#define TARVEX_MNEMONIC_NAME(name) #name,
    TARVEX_MNEMONICS(TARVEX_MNEMONIC_NAME)
#undef TARVEX_MNEMONIC_NAME
};
static_assert(sizeof(kMnemonicNames) / sizeof(kMnemonicNames[0]) == static_cast<size_t>(Mnemonic::Count));

// Each char is cast to unsigned char first, because std::tolower is undefined for negative values
// other than EOF.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Library::Library() {
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
    // The guest processor predates these reuses of existing opcodes: there F3 0F BC/BD are BSF/BSR
    // with an ignored prefix and the 0F 1A-1F space is hinting NOP.
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_TZCNT, ZYAN_FALSE);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_LZCNT, ZYAN_FALSE);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MPX, ZYAN_FALSE);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_CET, ZYAN_FALSE);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_CLDEMOTE, ZYAN_FALSE);
    ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_WBNOINVD, ZYAN_FALSE);
    ZydisFormatterInit(&formatter, ZYDIS_FORMATTER_STYLE_INTEL);

    // Maps each lower-cased name to its Mnemonic, starting at 1 so that INVALID never matches a
    // library spelling.
    std::unordered_map<std::string, Mnemonic> ours;
    for (size_t i = 1; i < static_cast<size_t>(Mnemonic::Count); ++i)
        ours.emplace(lower(kMnemonicNames[i]), static_cast<Mnemonic>(i));
    // Assignment rather than emplace, so a rename replaces an entry that was already there.
    for (const Rename& r : kRenames) ours[std::string(r.library)] = r.ours;
    // Each library value starts as Invalid, so any value whose string matches nothing here stays
    // rejected.
    mnemonic_of.assign(ZYDIS_MNEMONIC_MAX_VALUE + 1, Mnemonic::Invalid);
    for (int z = 1; z <= ZYDIS_MNEMONIC_MAX_VALUE; ++z) {
        const char* text = ZydisMnemonicGetString(static_cast<ZydisMnemonic>(z));
        // Values without a string keep Invalid.
        if (!text) continue;
        auto it = ours.find(text);
        if (it != ours.end()) mnemonic_of[z] = it->second;
    }
}

// A function-local static is built on the first call, and C++ makes that first initialisation safe
// when threads race, so every decode shares one table.
const Library& library() {
    static const Library lib;
    return lib;
}

// The instruction-set families of a Pentium III: the 8086 to Pentium Pro base, MMX with the SSE
// integer additions, x87, SSE (single precision), FXSAVE and the hinting NOPs. Everything later
// raises an invalid-opcode fault on the guest processor, so it does not decode here either.
bool guest_has_isa_set(ZydisISASet set) {
    // decode_into rejects any instruction whose ISA set is not in this list, even when the library
    // decodes it.
    switch (set) {
        case ZYDIS_ISA_SET_I86: case ZYDIS_ISA_SET_I186: case ZYDIS_ISA_SET_I286PROTECTED:
        case ZYDIS_ISA_SET_I286REAL: case ZYDIS_ISA_SET_I386: case ZYDIS_ISA_SET_I486:
        case ZYDIS_ISA_SET_I486REAL: case ZYDIS_ISA_SET_PENTIUMREAL: case ZYDIS_ISA_SET_PENTIUMMMX:
        case ZYDIS_ISA_SET_PPRO: case ZYDIS_ISA_SET_CMOV: case ZYDIS_ISA_SET_FCMOV:
        case ZYDIS_ISA_SET_X87: case ZYDIS_ISA_SET_FXSAVE: case ZYDIS_ISA_SET_RDPMC:
        case ZYDIS_ISA_SET_LAHF: case ZYDIS_ISA_SET_PAUSE: case ZYDIS_ISA_SET_SSE:
        case ZYDIS_ISA_SET_SSEMXCSR: case ZYDIS_ISA_SET_SSE_PREFETCH: case ZYDIS_ISA_SET_FAT_NOP:
        case ZYDIS_ISA_SET_PREFETCH_NOP:
            return true;
        default:
            return false;
    }
}

// ---------------------------------------------------------------------------------------------
// Registers

Reg offset_reg(Reg first, int delta) { return static_cast<Reg>(static_cast<int>(first) + delta); }

// Each range maps by offset, so both enums must keep each register family in the same order; for
// example ZYDIS_REGISTER_ECX is EAX+1 there and becomes Reg::EAX+1, which is ECX. A register
// outside every range and outside the switch, such as a YMM register, becomes Reg::Other.
Reg from_library(ZydisRegister r) {
    auto in = [r](ZydisRegister lo, ZydisRegister hi) { return r >= lo && r <= hi; };
    if (r == ZYDIS_REGISTER_NONE) return Reg::None;
    if (in(ZYDIS_REGISTER_AL, ZYDIS_REGISTER_BH)) return offset_reg(Reg::AL, r - ZYDIS_REGISTER_AL);
    if (in(ZYDIS_REGISTER_AX, ZYDIS_REGISTER_DI)) return offset_reg(Reg::AX, r - ZYDIS_REGISTER_AX);
    if (in(ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_EDI)) return offset_reg(Reg::EAX, r - ZYDIS_REGISTER_EAX);
    if (in(ZYDIS_REGISTER_ES, ZYDIS_REGISTER_GS)) return offset_reg(Reg::ES, r - ZYDIS_REGISTER_ES);
    if (in(ZYDIS_REGISTER_ST0, ZYDIS_REGISTER_ST7)) return offset_reg(Reg::ST0, r - ZYDIS_REGISTER_ST0);
    if (in(ZYDIS_REGISTER_MM0, ZYDIS_REGISTER_MM7)) return offset_reg(Reg::MM0, r - ZYDIS_REGISTER_MM0);
    if (in(ZYDIS_REGISTER_XMM0, ZYDIS_REGISTER_XMM7)) return offset_reg(Reg::XMM0, r - ZYDIS_REGISTER_XMM0);
    if (in(ZYDIS_REGISTER_CR0, ZYDIS_REGISTER_CR15)) return offset_reg(Reg::CR0, r - ZYDIS_REGISTER_CR0);
    if (in(ZYDIS_REGISTER_DR0, ZYDIS_REGISTER_DR15)) return offset_reg(Reg::DR0, r - ZYDIS_REGISTER_DR0);
    switch (r) {
        case ZYDIS_REGISTER_EIP: return Reg::EIP;
        case ZYDIS_REGISTER_EFLAGS: return Reg::EFLAGS;
        case ZYDIS_REGISTER_MXCSR: return Reg::MXCSR;
        case ZYDIS_REGISTER_X87CONTROL: return Reg::X87Control;
        case ZYDIS_REGISTER_X87STATUS: return Reg::X87Status;
        case ZYDIS_REGISTER_X87TAG: return Reg::X87Tag;
        case ZYDIS_REGISTER_GDTR: return Reg::GDTR;
        case ZYDIS_REGISTER_LDTR: return Reg::LDTR;
        case ZYDIS_REGISTER_IDTR: return Reg::IDTR;
        case ZYDIS_REGISTER_TR: return Reg::TR;
        default: return Reg::Other;
    }
}

// ---------------------------------------------------------------------------------------------
// Forms, flow and conditions

bool is_counted_branch(Mnemonic m) {
    // These branch on a count register instead of, or as well as, the flags, which is why flow_of
    // classes them as conditional branches.
    return m == Mnemonic::Loop || m == Mnemonic::Loope || m == Mnemonic::Loopne || m == Mnemonic::Jcxz ||
           m == Mnemonic::Jecxz;
}

// Only the encodings the rest of the code treats specially get a Form; every other encoding is
// Form::Other. by_size picks the 32- or 16-bit variant from the operand width, and the ModRM reg
// field picks the member of an opcode group.
Form form_of(const ZydisDecodedInstruction& in, const ZydisDecodedOperand* ops) {
    const bool o32 = in.operand_width == 32;
    const bool a32 = in.address_width == 32;
    const uint8_t op = in.opcode;
    const uint8_t reg = in.raw.modrm.reg;
    const bool has_mem0 = in.operand_count_visible > 0 && ops[0].type == ZYDIS_OPERAND_TYPE_MEMORY;
    auto by_size = [o32](Form f32, Form f16) { return o32 ? f32 : f16; };

    if (in.opcode_map == ZYDIS_OPCODE_MAP_0F) {
        // In the two-byte map only the near conditional jumps, the FS/GS pushes and pops, the
        // control and debug register moves, MOVZX r32, r/m8 and BSWAP are singled out.
        if (op >= 0x80 && op <= 0x8F) return by_size(Form::Jcc_rel32_32, Form::Jcc_rel16);
        if (op == 0xA0 || op == 0xA8) return by_size(Form::Push_Sreg32, Form::Push_Sreg16);
        if (op == 0xA1 || op == 0xA9) return by_size(Form::Pop_Sreg32, Form::Pop_Sreg16);
        if (op == 0x20) return Form::Mov_r32_cr;
        if (op == 0x21) return Form::Mov_r32_dr;
        if (op == 0x22) return Form::Mov_cr_r32;
        if (op == 0x23) return Form::Mov_dr_r32;
        if (op == 0xB6 && o32) return Form::Movzx_r32_rm8;
        if (op >= 0xC8 && op <= 0xCF) return by_size(Form::Bswap_r32, Form::Bswap_r16);
        return Form::Other;
    }
    if (in.opcode_map != ZYDIS_OPCODE_MAP_DEFAULT) return Form::Other;

    if (op >= 0x70 && op <= 0x7F) return by_size(Form::Jcc_rel8_32, Form::Jcc_rel8_16);
    if (op >= 0x50 && op <= 0x57) return by_size(Form::Push_r32, Form::Push_r16);
    if (op >= 0x58 && op <= 0x5F) return by_size(Form::Pop_r32, Form::Pop_r16);
    // With a 16-bit operand the immediate move has no Form of its own.
    if (op >= 0xB8 && op <= 0xBF) return o32 ? Form::Mov_r32_imm32 : Form::Other;
    switch (op) {
        case 0xEB: return by_size(Form::Jmp_rel8_32, Form::Jmp_rel8_16);
        case 0xE9: return by_size(Form::Jmp_rel32_32, Form::Jmp_rel16);
        case 0xEA: return by_size(Form::Jmp_ptr1632, Form::Jmp_ptr1616);
        case 0xE8: return by_size(Form::Call_rel32_32, Form::Call_rel16);
        case 0x9A: return by_size(Form::Call_ptr1632, Form::Call_ptr1616);
        case 0xE0: case 0xE1: case 0xE2: case 0xE3:
            // The counter follows the address size: ECX with 32-bit addressing, CX with 16-bit.
            if (a32) return by_size(Form::Loopcc_rel8_32_ECX, Form::Loopcc_rel8_16_ECX);
            return by_size(Form::Loopcc_rel8_32_CX, Form::Loopcc_rel8_16_CX);
        case 0xC3: return by_size(Form::Ret_32, Form::Ret_16);
        case 0xC2: return by_size(Form::Ret_imm16_32, Form::Ret_imm16_16);
        case 0xCB: return by_size(Form::Retf_32, Form::Retf_16);
        case 0xCA: return by_size(Form::Retf_imm16_32, Form::Retf_imm16_16);
        case 0xCF: return by_size(Form::Iretd, Form::Iretw);
        case 0xCC: return Form::Int3;
        case 0xCD: return Form::Int_imm8;
        case 0xCE: return Form::Into;
        case 0xF1: return Form::Int1;
        case 0x68: return by_size(Form::Push_imm32, Form::Push_imm16);
        case 0x6A: return by_size(Form::Push_imm8_32, Form::Push_imm8_16);
        case 0x06: case 0x0E: case 0x16: case 0x1E: return by_size(Form::Push_Sreg32, Form::Push_Sreg16);
        case 0x07: case 0x17: case 0x1F: return by_size(Form::Pop_Sreg32, Form::Pop_Sreg16);
        // The opcode group gives POP only when the reg field is 0; other reg values are Other.
        case 0x8F: return reg == 0 ? by_size(Form::Pop_rm32, Form::Pop_rm16) : Form::Other;
        case 0xC8: return by_size(Form::Enter_32, Form::Enter_16);
        case 0xC9: return by_size(Form::Leave_32, Form::Leave_16);
        case 0xC7: return (reg == 0 && o32) ? Form::Mov_rm32_imm32 : Form::Other;
        case 0x8C: return by_size(Form::Mov_r32m16_Sreg, Form::Mov_rm16_Sreg);
        case 0x8E: return by_size(Form::Mov_Sreg_r32m16, Form::Mov_Sreg_rm16);
        case 0x3D: return o32 ? Form::Cmp_EAX_imm32 : Form::Other;
        case 0x81: return (reg == 7 && o32) ? Form::Cmp_rm32_imm32 : Form::Other;
        case 0x83: return (reg == 7 && o32) ? Form::Cmp_rm32_imm8 : Form::Other;
        case 0x39: return o32 ? Form::Cmp_rm32_r32 : Form::Other;
        case 0x3B: return o32 ? Form::Cmp_r32_rm32 : Form::Other;
        case 0xD7: return a32 ? Form::Xlatb_32 : Form::Xlatb_16;
        case 0xFF:
            switch (reg) {
                case 2: return by_size(Form::Call_rm32, Form::Call_rm16);
                // The far forms need a memory operand; with a register operand the instruction
                // falls back to Other.
                case 3: return has_mem0 ? by_size(Form::Call_m1632, Form::Call_m1616) : Form::Other;
                case 4: return by_size(Form::Jmp_rm32, Form::Jmp_rm16);
                case 5: return has_mem0 ? by_size(Form::Jmp_m1632, Form::Jmp_m1616) : Form::Other;
                case 6: return by_size(Form::Push_rm32, Form::Push_rm16);
                default: return Form::Other;
            }
        default: return Form::Other;
    }
}

// The Form is checked first because it covers the near, far and 16-bit variants of jumps and
// calls. Anything left over is classed by mnemonic: the counted branches are conditional, returns
// and SYSEXIT/RSM are Return, SYSENTER is a Call, the INT forms are Interrupt and UD0-UD2 are
// Exception.
Flow flow_of(Mnemonic m, Form f) {
    switch (f) {
        case Form::Jmp_rel8_32: case Form::Jmp_rel32_32: case Form::Jmp_rel8_16: case Form::Jmp_rel16:
        case Form::Jmp_ptr1632: case Form::Jmp_ptr1616:
            return Flow::UnconditionalBranch;
        case Form::Jmp_rm32: case Form::Jmp_rm16: case Form::Jmp_m1632: case Form::Jmp_m1616:
            return Flow::IndirectBranch;
        case Form::Call_rel32_32: case Form::Call_rel16: case Form::Call_ptr1632: case Form::Call_ptr1616:
            return Flow::Call;
        case Form::Call_rm32: case Form::Call_rm16: case Form::Call_m1632: case Form::Call_m1616:
            return Flow::IndirectCall;
        case Form::Jcc_rel8_32: case Form::Jcc_rel32_32: case Form::Jcc_rel8_16: case Form::Jcc_rel16:
            return Flow::ConditionalBranch;
        default: break;
    }
    if (is_counted_branch(m)) return Flow::ConditionalBranch;
    switch (m) {
        case Mnemonic::Ret: case Mnemonic::Retf: case Mnemonic::Iret: case Mnemonic::Iretd:
        case Mnemonic::Sysexit: case Mnemonic::Rsm:
            return Flow::Return;
        case Mnemonic::Sysenter: return Flow::Call;
        case Mnemonic::Int3: case Mnemonic::Int: case Mnemonic::Into: case Mnemonic::Int1:
            return Flow::Interrupt;
        case Mnemonic::Ud0: case Mnemonic::Ud1: case Mnemonic::Ud2: return Flow::Exception;
        default: return Flow::Next;
    }
}

// Conditional jumps, SETcc, CMOVcc and the FCMOV forms that test the same flags share one Cond.
// LOOPE and LOOPNE also carry E and NE, while LOOP, JCXZ and JECXZ give None even though flow_of
// calls them conditional branches.
Cond cond_of(Mnemonic m) {
    switch (m) {
        case Mnemonic::Jo: case Mnemonic::Seto: case Mnemonic::Cmovo: return Cond::O;
        case Mnemonic::Jno: case Mnemonic::Setno: case Mnemonic::Cmovno: return Cond::NO;
        case Mnemonic::Jb: case Mnemonic::Setb: case Mnemonic::Cmovb: case Mnemonic::Fcmovb: return Cond::B;
        case Mnemonic::Jae: case Mnemonic::Setae: case Mnemonic::Cmovae: case Mnemonic::Fcmovnb: return Cond::AE;
        case Mnemonic::Je: case Mnemonic::Sete: case Mnemonic::Cmove: case Mnemonic::Fcmove:
        case Mnemonic::Loope: return Cond::E;
        case Mnemonic::Jne: case Mnemonic::Setne: case Mnemonic::Cmovne: case Mnemonic::Fcmovne:
        case Mnemonic::Loopne: return Cond::NE;
        case Mnemonic::Jbe: case Mnemonic::Setbe: case Mnemonic::Cmovbe: case Mnemonic::Fcmovbe: return Cond::BE;
        case Mnemonic::Ja: case Mnemonic::Seta: case Mnemonic::Cmova: case Mnemonic::Fcmovnbe: return Cond::A;
        case Mnemonic::Js: case Mnemonic::Sets: case Mnemonic::Cmovs: return Cond::S;
        case Mnemonic::Jns: case Mnemonic::Setns: case Mnemonic::Cmovns: return Cond::NS;
        case Mnemonic::Jp: case Mnemonic::Setp: case Mnemonic::Cmovp: case Mnemonic::Fcmovu: return Cond::P;
        case Mnemonic::Jnp: case Mnemonic::Setnp: case Mnemonic::Cmovnp: case Mnemonic::Fcmovnu: return Cond::NP;
        case Mnemonic::Jl: case Mnemonic::Setl: case Mnemonic::Cmovl: return Cond::L;
        case Mnemonic::Jge: case Mnemonic::Setge: case Mnemonic::Cmovge: return Cond::GE;
        case Mnemonic::Jle: case Mnemonic::Setle: case Mnemonic::Cmovle: return Cond::LE;
        case Mnemonic::Jg: case Mnemonic::Setg: case Mnemonic::Cmovg: return Cond::G;
        default: return Cond::None;
    }
}

// Only CF, PF, AF, ZF, SF, OF and DF cross over; any other library flag bit is dropped.
FlagSet flags_from_library(uint32_t bits) {
    FlagSet f = 0;
    if (bits & ZYDIS_CPUFLAG_CF) f |= kFlagCF;
    if (bits & ZYDIS_CPUFLAG_PF) f |= kFlagPF;
    if (bits & ZYDIS_CPUFLAG_AF) f |= kFlagAF;
    if (bits & ZYDIS_CPUFLAG_ZF) f |= kFlagZF;
    if (bits & ZYDIS_CPUFLAG_SF) f |= kFlagSF;
    if (bits & ZYDIS_CPUFLAG_OF) f |= kFlagOF;
    if (bits & ZYDIS_CPUFLAG_DF) f |= kFlagDF;
    return f;
}

// Any width other than 8 or 16 is kept at 32 bits.
uint32_t truncate_to(uint64_t value, unsigned bits) {
    if (bits == 8) return static_cast<uint8_t>(value);
    if (bits == 16) return static_cast<uint16_t>(value);
    return static_cast<uint32_t>(value);
}

// The value an immediate has in the operation: the library gives it sign-extended to 64 bits where
// the processor extends it; the operation sees it at the instruction's operand size.
uint32_t immediate_value(const ZydisDecodedInstruction& in, const ZydisDecodedOperand& op) {
    // For example, a 16-bit "add ax, -1" arrives sign-extended to 64 bits and leaves as 0xFFFF,
    // and "push -1" with a 32-bit operand leaves as 0xFFFFFFFF. Widths other than 8 and 16 are
    // treated as 32.
    unsigned bits = in.operand_width;
    if (bits != 8 && bits != 16) bits = 32;
    return truncate_to(op.imm.value.u, bits);
}

// The result is the change in ESP in bytes, negative when the stack grows; w is 2 for a 16-bit
// operand size and 4 otherwise. Far calls and returns move two slots, IRET three, and RET imm16
// adds its 16-bit count: "ret 8" with a 32-bit operand gives 4+8 = 12.
int32_t stack_change_of(const ZydisDecodedInstruction& in, Mnemonic m, Form f, const ZydisDecodedOperand* ops,
                        uint32_t first_imm) {
    const int32_t w = in.operand_width == 16 ? 2 : 4;
    switch (f) {
        case Form::Push_imm32: case Form::Push_imm8_32: case Form::Push_imm16: case Form::Push_imm8_16:
        case Form::Push_r32: case Form::Push_r16: case Form::Push_rm32: case Form::Push_rm16:
        case Form::Push_Sreg32: case Form::Push_Sreg16:
            return -w;
        case Form::Pop_r32: case Form::Pop_r16: case Form::Pop_rm32: case Form::Pop_rm16:
        case Form::Pop_Sreg32: case Form::Pop_Sreg16:
            return w;
        case Form::Call_rel32_32: case Form::Call_rel16: case Form::Call_rm32: case Form::Call_rm16:
            return -w;
        case Form::Call_ptr1632: case Form::Call_ptr1616: case Form::Call_m1632: case Form::Call_m1616:
            return -2 * w;
        case Form::Ret_32: case Form::Ret_16: return w;
        case Form::Ret_imm16_32: case Form::Ret_imm16_16: return w + static_cast<int32_t>(first_imm & 0xFFFF);
        case Form::Retf_32: case Form::Retf_16: return 2 * w;
        case Form::Retf_imm16_32: case Form::Retf_imm16_16:
            return 2 * w + static_cast<int32_t>(first_imm & 0xFFFF);
        case Form::Iretd: case Form::Iretw: return 3 * w;
        // ENTER pushes 1+level slots and then reserves alloc bytes, with the level masked to 0-31;
        // "enter 16, 1" with a 32-bit operand gives -(4*2+16) = -24.
        case Form::Enter_32: case Form::Enter_16: {
            const int32_t alloc = static_cast<int32_t>(ops[0].imm.value.u & 0xFFFF);
            const int32_t level = static_cast<int32_t>(ops[1].imm.value.u & 31);
            return -(w * (1 + level) + alloc);
        }
        default: break;
    }
    // PUSHA/POPA and PUSHF/POPF come as separate mnemonics for each size, so their amounts are
    // fixed per mnemonic instead of taken from w.
    switch (m) {
        case Mnemonic::Pusha: return -16;
        case Mnemonic::Pushad: return -32;
        case Mnemonic::Popa: return 16;
        case Mnemonic::Popad: return 32;
        case Mnemonic::Pushf: return -2;
        case Mnemonic::Pushfd: return -4;
        case Mnemonic::Popf: return 2;
        case Mnemonic::Popfd: return 4;
        default: return 0;
    }
}

// One bit per general register index, EAX=0 through EDI=7. The 8- and 16-bit names share the bit
// of their 32-bit register (AH gives bit 0, like EAX), and a register that is not a GPR gives 0.
uint8_t gpr_bit(Reg r) {
    const int i = gpr_index(r);
    return i < 0 ? 0 : static_cast<uint8_t>(1u << i);
}

// The pointer registers a string instruction steps: ESI (source) and EDI (destination).
uint8_t string_pointers(Mnemonic m) {
    // decode_into adds these to gprs_written; a mnemonic that is not a string instruction gives 0.
    const uint8_t esi = gpr_bit(Reg::ESI), edi = gpr_bit(Reg::EDI);
    switch (m) {
        case Mnemonic::Movsb: case Mnemonic::Movsw: case Mnemonic::Movsd:
        case Mnemonic::Cmpsb: case Mnemonic::Cmpsw: case Mnemonic::Cmpsd:
            return esi | edi;
        case Mnemonic::Lodsb: case Mnemonic::Lodsw: case Mnemonic::Lodsd:
        case Mnemonic::Outsb: case Mnemonic::Outsw: case Mnemonic::Outsd:
            return esi;
        case Mnemonic::Stosb: case Mnemonic::Stosw: case Mnemonic::Stosd:
        case Mnemonic::Scasb: case Mnemonic::Scasw: case Mnemonic::Scasd:
        case Mnemonic::Insb: case Mnemonic::Insw: case Mnemonic::Insd:
            return edi;
        default: return 0;
    }
}

// Decodes and fills the compact record, and the operand details when asked for.
bool decode_into(std::span<const uint8_t> bytes, uint32_t address, DecodedInstruction& out,
                 InstructionDetail* detail) {
    // Decodes one instruction and fills out, and detail too when it is not null. It returns false
    // on empty input, a library decode failure, an ISA set the guest processor lacks, or a
    // mnemonic with no counterpart here; out may already be overwritten only on a path that
    // returns true.
    const Library& lib = library();
    ZydisDecodedInstruction in;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (bytes.empty()) return false;
    // An x86 instruction is at most 15 bytes long, so the decoder is given no more than that.
    const size_t n = std::min<size_t>(bytes.size(), 15);
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&lib.decoder, bytes.data(), n, &in, ops))) return false;
    if (!guest_has_isa_set(in.meta.isa_set)) return false;
    Mnemonic m = lib.mnemonic_of[in.mnemonic];
    // A RET decoded from opcode CA or CB, the far returns, is recorded as Retf so that flow_of and
    // stack_change_of count the segment slot too.
    if (m == Mnemonic::Ret && in.opcode_map == ZYDIS_OPCODE_MAP_DEFAULT && (in.opcode == 0xCA || in.opcode == 0xCB))
        m = Mnemonic::Retf;
    if (m == Mnemonic::Invalid) return false;

    // Cleared first, so any field not set below keeps its default, and the bytes past the
    // instruction's length stay zero.
    out = DecodedInstruction{};
    out.address = address;
    out.length = in.length;
    std::memcpy(out.bytes.data(), bytes.data(), in.length);
    out.mnemonic = m;
    out.form = form_of(in, ops);
    out.flow = flow_of(m, out.form);
    out.cond = cond_of(m);
    // Widths above 128 are recorded as 0.
    out.operand_bits = in.operand_width <= 128 ? static_cast<uint8_t>(in.operand_width) : 0;
    out.address_bits = static_cast<uint8_t>(in.address_width);
    if (in.attributes & ZYDIS_ATTRIB_HAS_LOCK) out.prefixes |= kPrefixLock;
    // REP and REPE share one prefix bit; REPNE has its own.
    if (in.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE)) out.prefixes |= kPrefixRep;
    if (in.attributes & ZYDIS_ATTRIB_HAS_REPNE) out.prefixes |= kPrefixRepne;
    // When several segment overrides are present, the last test that matches wins, in the order
    // CS, SS, DS, ES, FS, GS.
    if (in.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_CS) out.segment_override = Reg::CS;
    if (in.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_SS) out.segment_override = Reg::SS;
    if (in.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_DS) out.segment_override = Reg::DS;
    if (in.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_ES) out.segment_override = Reg::ES;
    if (in.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_FS) out.segment_override = Reg::FS;
    if (in.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_GS) out.segment_override = Reg::GS;

    // Relative targets count from the following instruction: a 5-byte call at 0x1000 with
    // displacement 0x10 targets 0x1015. With a 16-bit operand the target wraps to 16 bits.
    const uint32_t next = address + in.length;
    // The compact record keeps kinds for at most four visible operands.
    const unsigned visible = std::min<unsigned>(in.operand_count_visible, 4);
    out.operand_count = static_cast<uint8_t>(visible);
    bool have_imm = false;
    uint8_t read = 0, written = 0;
    // Hidden operands are walked too, so implicit register reads and writes reach the GPR masks,
    // while only visible ones get a kind.
    for (unsigned i = 0; i < in.operand_count; ++i) {
        const ZydisDecodedOperand& op = ops[i];
        OperandKind kind = OperandKind::None;
        switch (op.type) {
            case ZYDIS_OPERAND_TYPE_REGISTER: {
                kind = OperandKind::Register;
                const Reg r = from_library(op.reg.value);
                if (op.actions & (ZYDIS_OPERAND_ACTION_WRITE | ZYDIS_OPERAND_ACTION_CONDWRITE)) written |= gpr_bit(r);
                if (op.actions & (ZYDIS_OPERAND_ACTION_READ | ZYDIS_OPERAND_ACTION_CONDREAD)) read |= gpr_bit(r);
                break;
            }
            case ZYDIS_OPERAND_TYPE_MEMORY:
                kind = OperandKind::Memory;
                // The base and index of an address are reads; an absent base or index maps to
                // Reg::None and adds no bit.
                read |= gpr_bit(from_library(op.mem.base)) | gpr_bit(from_library(op.mem.index));
                break;
            case ZYDIS_OPERAND_TYPE_IMMEDIATE:
                kind = OperandKind::Immediate;
                if (op.imm.is_relative) {
                    uint32_t t = next + static_cast<uint32_t>(op.imm.value.u);
                    if (in.operand_width == 16) t &= 0xFFFF;
                    out.target = t;
                } else if (!have_imm && i < visible) {
                    out.immediate = immediate_value(in, op);
                    have_imm = true;
                }
                break;
            case ZYDIS_OPERAND_TYPE_POINTER:
                kind = OperandKind::Pointer;
                // A far pointer's offset becomes the target; its selector is kept only in the
                // detail.
                out.target = op.ptr.offset;
                break;
            default: break;
        }
        if (i < visible) out.operand_kinds[i] = kind;
    }
    // Every string instruction advances the pointer registers it addresses through (ESI for the
    // source, EDI for the destination, or SI and DI); the library lists that update for some of them
    // only (not for SCAS, CMPS, INS and OUTS).
    written |= string_pointers(m);
    out.gprs_written = written;

    // The flag fields stay 0 when the library gives no flag information.
    if (in.cpu_flags) {
        out.flags_read = flags_from_library(in.cpu_flags->tested);
        out.flags_changed = flags_from_library(in.cpu_flags->modified | in.cpu_flags->set_0 |
                                               in.cpu_flags->set_1 | in.cpu_flags->undefined);
    }
    // A shift or rotate whose immediate count masks to 0 is a no-operation on the flags.
    const bool double_shift = m == Mnemonic::Shld || m == Mnemonic::Shrd;
    if (is_shift_or_rotate(m) || double_shift) {
        const unsigned count_index = double_shift ? 2 : 1;
        if (count_index < visible && ops[count_index].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
            (ops[count_index].imm.value.u & 0x1F) == 0) {
            out.flags_read = 0;
            out.flags_changed = 0;
        }
    }
    // Moves to and from control and debug registers leave the arithmetic flags undefined.
    if (out.form == Form::Mov_r32_cr || out.form == Form::Mov_cr_r32 || out.form == Form::Mov_r32_dr ||
        out.form == Form::Mov_dr_r32)
        out.flags_changed |= kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;
    // Comes after the operand loop because RET imm16 needs out.immediate.
    out.stack_change = stack_change_of(in, m, out.form, ops, out.immediate);

    if (detail) {
        // The compact record is copied first, so detail->insn matches out; the operands below add
        // what the record does not keep.
        detail->insn = out;
        detail->operands = {};
        detail->gprs_read = read;
        detail->gprs_written = written;
        unsigned encoded_imm = 0;
        for (unsigned i = 0; i < visible; ++i) {
            const ZydisDecodedOperand& op = ops[i];
            Operand& o = detail->operands[i];
            o.kind = out.operand_kinds[i];
            // Keeps the low four bits of the library's operand action mask.
            o.access = static_cast<uint8_t>(op.actions & 0x0F);
            o.bits = op.size;
            o.is_explicit = op.visibility == ZYDIS_OPERAND_VISIBILITY_EXPLICIT;
            switch (o.kind) {
                case OperandKind::Register: o.reg = from_library(op.reg.value); break;
                case OperandKind::Memory:
                    o.mem.segment = from_library(op.mem.segment);
                    o.mem.base = from_library(op.mem.base);
                    o.mem.index = from_library(op.mem.index);
                    // The scale is forced to 0 when there is no index register.
                    o.mem.scale = o.mem.index == Reg::None ? 0 : op.mem.scale;
                    o.mem.has_disp = op.mem.disp.has_displacement;
                    // The 64-bit displacement is cut to 32 bits through uint32_t and then read as
                    // a signed offset.
                    o.mem.disp = static_cast<int32_t>(static_cast<uint32_t>(op.mem.disp.value));
                    break;
                case OperandKind::Immediate:
                    // An immediate implied by the opcode (the 1 of SHL r/m, 1) counts as 8 bits.
                    if (op.encoding == ZYDIS_OPERAND_ENCODING_NONE || encoded_imm > 1) {
                        o.imm_bits = 8;
                    } else {
                        o.imm_bits = in.raw.imm[encoded_imm++].size;
                    }
                    // A relative immediate stores the computed target, not the displacement.
                    o.imm = op.imm.is_relative ? out.target : immediate_value(in, op);
                    o.imm_signed = op.imm.is_signed;
                    break;
                case OperandKind::Pointer:
                    o.imm = op.ptr.offset;
                    o.selector = op.ptr.segment;
                    break;
                case OperandKind::None: break;
            }
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

RegClass reg_class(Reg r) {
    // Classes by enum ranges, so each family must stay in one contiguous block of Reg, in the
    // order reg_name lists.
    const auto v = static_cast<int>(r);
    auto in = [v](Reg lo, Reg hi) { return v >= static_cast<int>(lo) && v <= static_cast<int>(hi); };
    if (r == Reg::None) return RegClass::None;
    if (in(Reg::AL, Reg::BH)) return RegClass::Gpr8;
    if (in(Reg::AX, Reg::DI)) return RegClass::Gpr16;
    if (in(Reg::EAX, Reg::EDI)) return RegClass::Gpr32;
    if (in(Reg::ES, Reg::GS)) return RegClass::Segment;
    if (in(Reg::ST0, Reg::ST7)) return RegClass::X87;
    if (in(Reg::MM0, Reg::MM7)) return RegClass::Mmx;
    if (in(Reg::XMM0, Reg::XMM7)) return RegClass::Xmm;
    if (in(Reg::CR0, Reg::CR15)) return RegClass::Control;
    if (in(Reg::DR0, Reg::DR15)) return RegClass::Debug;
    return RegClass::Other;
}

// Gives 0 for None, Other and any register not listed.
unsigned reg_bits(Reg r) {
    switch (reg_class(r)) {
        case RegClass::Gpr8: return 8;
        case RegClass::Gpr16: case RegClass::Segment: return 16;
        case RegClass::Gpr32: case RegClass::Control: case RegClass::Debug: return 32;
        case RegClass::X87: return 80;
        case RegClass::Mmx: return 64;
        case RegClass::Xmm: return 128;
        default: break;
    }
    switch (r) {
        case Reg::EIP: case Reg::EFLAGS: case Reg::MXCSR: return 32;
        case Reg::X87Control: case Reg::X87Status: case Reg::X87Tag: case Reg::LDTR: case Reg::TR: return 16;
        case Reg::GDTR: case Reg::IDTR: return 48;
        default: return 0;
    }
}

int gpr_index(Reg r) {
    const auto v = static_cast<int>(r);
    switch (reg_class(r)) {
        // AL-BL hold 0-3 and AH-BH hold 4-7; masking with 3 maps each high byte onto its full
        // register, so BH (7) gives 3, which is EBX.
        case RegClass::Gpr8: return (v - static_cast<int>(Reg::AL)) & 3;
        case RegClass::Gpr16: return v - static_cast<int>(Reg::AX);
        case RegClass::Gpr32: return v - static_cast<int>(Reg::EAX);
        default: return -1;
    }
}

// For example, BH gives EBX and SI gives ESI; a register that is not a GPR gives None.
Reg full_gpr(Reg r) {
    const int i = gpr_index(r);
    return i < 0 ? Reg::None : offset_reg(Reg::EAX, i);
}

bool is_high_byte(Reg r) { return r == Reg::AH || r == Reg::CH || r == Reg::DH || r == Reg::BH; }

const char* reg_name(Reg r) {
    static constexpr const char* kNames[] = {
        "",
        "al", "cl", "dl", "bl", "ah", "ch", "dh", "bh",
        "ax", "cx", "dx", "bx", "sp", "bp", "si", "di",
        "eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
        "es", "cs", "ss", "ds", "fs", "gs",
        "st0", "st1", "st2", "st3", "st4", "st5", "st6", "st7",
        "mm0", "mm1", "mm2", "mm3", "mm4", "mm5", "mm6", "mm7",
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7",
        "cr0", "cr1", "cr2", "cr3", "cr4", "cr5", "cr6", "cr7",
        "cr8", "cr9", "cr10", "cr11", "cr12", "cr13", "cr14", "cr15",
        "dr0", "dr1", "dr2", "dr3", "dr4", "dr5", "dr6", "dr7",
        "dr8", "dr9", "dr10", "dr11", "dr12", "dr13", "dr14", "dr15",
        "eip", "eflags", "mxcsr", "x87control", "x87status", "x87tag", "gdtr", "ldtr", "idtr", "tr",
        "other",
    };
    // One name per Reg value up to Other, indexed by the enum value; the static_assert keeps the
    // table and the enum the same length.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Reg::Other) + 1);
    return kNames[static_cast<size_t>(r)];
}

const char* mnemonic_name(Mnemonic m) {
    const auto i = static_cast<size_t>(m);
    // A value outside the table reads as "INVALID" instead of indexing past it.
    return i < static_cast<size_t>(Mnemonic::Count) ? kMnemonicNames[i] : "INVALID";
}

const char* form_name(Form f) {
    static constexpr const char* kNames[] = {
        "Other",
        "Jmp_rel8_32", "Jmp_rel32_32", "Jmp_rel8_16", "Jmp_rel16",
        "Jmp_rm32", "Jmp_rm16", "Jmp_m1632", "Jmp_m1616", "Jmp_ptr1632", "Jmp_ptr1616",
        "Jcc_rel8_32", "Jcc_rel32_32", "Jcc_rel8_16", "Jcc_rel16",
        "Loopcc_rel8_32_ECX", "Loopcc_rel8_16_ECX", "Loopcc_rel8_32_CX", "Loopcc_rel8_16_CX",
        "Call_rel32_32", "Call_rel16", "Call_rm32", "Call_rm16", "Call_m1632", "Call_m1616", "Call_ptr1632",
        "Call_ptr1616",
        "Ret_32", "Ret_imm16_32", "Ret_16", "Ret_imm16_16",
        "Retf_32", "Retf_imm16_32", "Retf_16", "Retf_imm16_16",
        "Iretd", "Iretw",
        "Int3", "Int_imm8", "Into", "Int1",
        "Push_imm32", "Push_imm8_32", "Push_imm16", "Push_imm8_16", "Push_r32", "Push_r16", "Push_rm32",
        "Push_rm16", "Push_Sreg32", "Push_Sreg16",
        "Pop_r32", "Pop_r16", "Pop_rm32", "Pop_rm16", "Pop_Sreg32", "Pop_Sreg16",
        "Enter_32", "Enter_16", "Leave_32", "Leave_16",
        "Mov_r32_imm32", "Mov_rm32_imm32",
        "Mov_rm16_Sreg", "Mov_r32m16_Sreg", "Mov_Sreg_rm16", "Mov_Sreg_r32m16",
        "Mov_r32_cr", "Mov_r32_dr", "Mov_cr_r32", "Mov_dr_r32",
        "Cmp_EAX_imm32", "Cmp_rm32_imm32", "Cmp_rm32_imm8", "Cmp_rm32_r32", "Cmp_r32_rm32",
        "Movzx_r32_rm8",
        "Bswap_r32", "Bswap_r16", "Xlatb_32", "Xlatb_16",
    };
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Form::Count));
    const auto i = static_cast<size_t>(f);
    // A value outside the table reads as "Other".
    return i < static_cast<size_t>(Form::Count) ? kNames[i] : "Other";
}

const char* flow_name(Flow f) {
    switch (f) {
        case Flow::Next: return "Next";
        case Flow::UnconditionalBranch: return "UnconditionalBranch";
        case Flow::IndirectBranch: return "IndirectBranch";
        case Flow::ConditionalBranch: return "ConditionalBranch";
        case Flow::Return: return "Return";
        case Flow::Call: return "Call";
        case Flow::IndirectCall: return "IndirectCall";
        case Flow::Interrupt: return "Interrupt";
        case Flow::Exception: return "Exception";
    }
    // Reached only by a value that is not one of the enumerators.
    return "Next";
}

const char* cond_name(Cond c) {
    static constexpr const char* kNames[] = {"",  "o",  "no", "b", "ae", "e",  "ne", "be", "a",
                                             "s", "ns", "p",  "np", "l", "ge", "le", "g"};
    const auto i = static_cast<size_t>(c);
    // Index 0, Cond::None, is the empty name; values past the table give the empty name too.
    return i < sizeof(kNames) / sizeof(kNames[0]) ? kNames[i] : "";
}

// Returns the first visible memory operand, or nullptr when there is none.
const Operand* InstructionDetail::memory_operand() const {
    for (unsigned i = 0; i < insn.operand_count; ++i)
        if (operands[i].kind == OperandKind::Memory) return &operands[i];
    return nullptr;
}

std::optional<DecodedInstruction> decode_instruction(std::span<const uint8_t> bytes, uint32_t address) {
    DecodedInstruction out;
    if (!decode_into(bytes, address, out, nullptr)) return std::nullopt;
    return out;
}

std::optional<InstructionDetail> decode_detail(std::span<const uint8_t> bytes, uint32_t address) {
    InstructionDetail d;
    if (!decode_into(bytes, address, d.insn, &d)) return std::nullopt;
    return d;
}

// Re-decodes the record's own bytes to get back the operand details the compact record drops.
InstructionDetail detail(const DecodedInstruction& insn) {
    InstructionDetail d;
    if (!decode_into(std::span<const uint8_t>(insn.bytes.data(), insn.length), insn.address, d.insn, &d)) {
        // A record always comes from a successful decode of these bytes; keep what it holds.
        d = InstructionDetail{};
        d.insn = insn;
        return d;
    }
    // decode_into clears the record and never sets int2d_skip, so the caller's value is copied
    // back over.
    d.insn.int2d_skip = insn.int2d_skip;
    return d;
}

std::string intel_text(const DecodedInstruction& insn) {
    const Library& lib = library();
    ZydisDecodedInstruction in;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
    if (ZYAN_FAILED(ZydisDecoderDecodeFull(&lib.decoder, insn.bytes.data(), insn.length, &in, ops))) return "??";
    char buf[256];
    if (ZYAN_FAILED(ZydisFormatterFormatInstruction(&lib.formatter, &in, ops, in.operand_count_visible, buf,
                                                    sizeof buf, insn.address, nullptr)))
        return "??";
    return buf;
}

bool is_string_instruction(Mnemonic m) {
    switch (m) {
        case Mnemonic::Movsb: case Mnemonic::Movsw: case Mnemonic::Movsd:
        case Mnemonic::Cmpsb: case Mnemonic::Cmpsw: case Mnemonic::Cmpsd:
        case Mnemonic::Stosb: case Mnemonic::Stosw: case Mnemonic::Stosd:
        case Mnemonic::Lodsb: case Mnemonic::Lodsw: case Mnemonic::Lodsd:
        case Mnemonic::Scasb: case Mnemonic::Scasw: case Mnemonic::Scasd:
        case Mnemonic::Insb: case Mnemonic::Insw: case Mnemonic::Insd:
        case Mnemonic::Outsb: case Mnemonic::Outsw: case Mnemonic::Outsd:
            return true;
        default: return false;
    }
}

// SHLD and SHRD are left out; decode_into tests them on their own, with their count in the third
// operand.
bool is_shift_or_rotate(Mnemonic m) {
    switch (m) {
        case Mnemonic::Shl: case Mnemonic::Shr: case Mnemonic::Sar: case Mnemonic::Rol:
        case Mnemonic::Ror: case Mnemonic::Rcl: case Mnemonic::Rcr:
            return true;
        default: return false;
    }
}

bool is_x87(Mnemonic m) {
    const auto v = static_cast<int>(m);
    // The x87 mnemonics all start with F; the only other F-mnemonics are FXSAVE and FXRSTOR.
    const char* name = mnemonic_name(m);
    // A non-positive value covers Invalid; anything else is judged by the first letter of its
    // name.
    if (v <= 0 || name[0] != 'F') return false;
    return m != Mnemonic::Fxsave && m != Mnemonic::Fxrstor;
}

}  // namespace tarvex
