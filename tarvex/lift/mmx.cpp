/*
 * Turns each guest MMX instruction into one braced C block of text. lower_mmx_insn filters by
 * mnemonic and turns away any form that names an XMM register. Two-operand arithmetic, compares,
 * logic, shifts, packs and unpacks go through one path that applies the name from operation_name
 * to the destination register and the source. The moves, shuffle, word insert and extract, byte
 * mask and masked store are each built case by case. A form these paths cannot express gives
 * nothing rather than partial text.
 */
#include "lift/mmx.h"

#include <cctype>
#include <vector>

#include "lift/operand.h"

namespace tarvex::lift {

namespace {

using Text = std::optional<std::string>;

// Every block except EMMS's emits this line after any address line and before the first MMX
// register access.
const std::string kEnter = "zr4_mmx_enter(ctx);";

// Returns the index from MM0, which depends on MM0..MM7 being consecutive in Reg. Any operand that
// is not an MMX register gives nothing.
std::optional<int> mmx_number(const Operand& op) {
    if (op.kind != OperandKind::Register || reg_class(op.reg) != RegClass::Mmx) return std::nullopt;
    return static_cast<int>(op.reg) - static_cast<int>(Reg::MM0);
}

// Wraps the lines as one C compound statement, so a block-local such as a does not clash between
// instructions.
std::string block(const std::vector<std::string>& lines) {
    std::string out = "  {\n";
    for (const auto& line : lines) out += "    " + line + "\n";
    return out + "  }\n";
}

std::string mm_get(int n) { return "zr4_mm_get(ctx, " + std::to_string(n) + ")"; }

// {SRC} of operand 1 and its prelude: an MMX register, or the 8- or 4-byte memory operand.
Text source_text(const InstructionDetail& insn, std::vector<std::string>& prelude) {
    const Operand& op = insn.op(1);
    if (const auto s = mmx_number(op)) return mm_get(*s);
    // The cast below zero-extends a 4-byte source to 64 bits. Callers that need exactly 8 bytes,
    // such as MOVQ and PSHUFW, check op.bits themselves.
    if (op.kind != OperandKind::Memory || (op.bits != 64 && op.bits != 32)) return std::nullopt;
    const Text address = fs_address(insn);
    if (!address) return std::nullopt;
    prelude.push_back("uint32_t a = " + *address + ";");
    return std::string(op.bits == 64 ? "M64(a)" : "(uint64_t)M32(a)");
}

// The two-operand operations: the intrinsic (or header routine) applied to {a} and {b}.
const char* operation_name(Mnemonic m) {
    switch (m) {
    case Mnemonic::Paddb: return "_mm_add_epi8";
    case Mnemonic::Paddw: return "_mm_add_epi16";
    case Mnemonic::Paddd: return "_mm_add_epi32";
    case Mnemonic::Paddsb: return "_mm_adds_epi8";
    case Mnemonic::Paddsw: return "_mm_adds_epi16";
    case Mnemonic::Paddusb: return "_mm_adds_epu8";
    case Mnemonic::Paddusw: return "_mm_adds_epu16";
    case Mnemonic::Psubb: return "_mm_sub_epi8";
    case Mnemonic::Psubw: return "_mm_sub_epi16";
    case Mnemonic::Psubd: return "_mm_sub_epi32";
    case Mnemonic::Psubsb: return "_mm_subs_epi8";
    case Mnemonic::Psubsw: return "_mm_subs_epi16";
    case Mnemonic::Psubusb: return "_mm_subs_epu8";
    case Mnemonic::Psubusw: return "_mm_subs_epu16";
    case Mnemonic::Pcmpeqb: return "_mm_cmpeq_epi8";
    case Mnemonic::Pcmpeqw: return "_mm_cmpeq_epi16";
    case Mnemonic::Pcmpeqd: return "_mm_cmpeq_epi32";
    case Mnemonic::Pcmpgtb: return "_mm_cmpgt_epi8";
    case Mnemonic::Pcmpgtw: return "_mm_cmpgt_epi16";
    case Mnemonic::Pcmpgtd: return "_mm_cmpgt_epi32";
    case Mnemonic::Pmullw: return "_mm_mullo_epi16";
    case Mnemonic::Pmulhw: return "_mm_mulhi_epi16";
    case Mnemonic::Pmulhuw: return "_mm_mulhi_epu16";
    case Mnemonic::Pmaddwd: return "_mm_madd_epi16";
    case Mnemonic::Pand: return "_mm_and_si128";
    case Mnemonic::Pandn: return "_mm_andnot_si128";
    case Mnemonic::Por: return "_mm_or_si128";
    case Mnemonic::Pxor: return "_mm_xor_si128";
    case Mnemonic::Pavgb: return "_mm_avg_epu8";
    case Mnemonic::Pavgw: return "_mm_avg_epu16";
    case Mnemonic::Psadbw: return "_mm_sad_epu8";
    case Mnemonic::Pmaxsw: return "_mm_max_epi16";
    case Mnemonic::Pminsw: return "_mm_min_epi16";
    case Mnemonic::Pmaxub: return "_mm_max_epu8";
    case Mnemonic::Pminub: return "_mm_min_epu8";
    // The count comes from the low 64 bits of the second value, which is the whole MMX source. A
    // count past the lane width clears the lanes, or fills them with the sign for PSRAW and PSRAD.
    case Mnemonic::Psllw: return "_mm_sll_epi16";
    case Mnemonic::Pslld: return "_mm_sll_epi32";
    case Mnemonic::Psllq: return "_mm_sll_epi64";
    case Mnemonic::Psrlw: return "_mm_srl_epi16";
    case Mnemonic::Psrld: return "_mm_srl_epi32";
    case Mnemonic::Psrlq: return "_mm_srl_epi64";
    case Mnemonic::Psraw: return "_mm_sra_epi16";
    case Mnemonic::Psrad: return "_mm_sra_epi32";
    case Mnemonic::Punpcklbw: return "_mm_unpacklo_epi8";
    case Mnemonic::Punpcklwd: return "_mm_unpacklo_epi16";
    case Mnemonic::Punpckldq: return "_mm_unpacklo_epi32";
    // Packs and high unpacks use routines instead of intrinsics. With each operand in the low
    // half, the SSE2 pack would put the second operand's results in the upper half. The high
    // unpack would read the upper halves. Neither would leave the MMX result in the low 64 bits.
    case Mnemonic::Packsswb: return "zr4_mmx_packsswb";
    case Mnemonic::Packssdw: return "zr4_mmx_packssdw";
    case Mnemonic::Packuswb: return "zr4_mmx_packuswb";
    case Mnemonic::Punpckhbw: return "zr4_mmx_punpckhbw";
    case Mnemonic::Punpckhwd: return "zr4_mmx_punpckhwd";
    case Mnemonic::Punpckhdq: return "zr4_mmx_punpckhdq";
    default: return nullptr;
    }
}

// These are the forms with an 8-bit immediate count. Any other mnemonic with an immediate source
// is refused by lower_mmx_insn.
const char* immediate_shift_name(Mnemonic m) {
    switch (m) {
    case Mnemonic::Psllw: return "_mm_slli_epi16";
    case Mnemonic::Pslld: return "_mm_slli_epi32";
    case Mnemonic::Psllq: return "_mm_slli_epi64";
    case Mnemonic::Psrlw: return "_mm_srli_epi16";
    case Mnemonic::Psrld: return "_mm_srli_epi32";
    case Mnemonic::Psrlq: return "_mm_srli_epi64";
    case Mnemonic::Psraw: return "_mm_srai_epi16";
    case Mnemonic::Psrad: return "_mm_srai_epi32";
    default: return nullptr;
    }
}

bool names_xmm(const InstructionDetail& insn) {
    for (unsigned i = 0; i < insn.insn.operand_count; ++i)
        if (insn.op(i).kind == OperandKind::Register && reg_class(insn.op(i).reg) == RegClass::Xmm) return true;
    return false;
}

// "(uint32_t)(uint16_t)" shift of the word an immediate selects: 16 times its low two bits.
std::string word_shift(const Operand& imm) { return std::to_string(16 * (imm.imm & 3u)); }

}  // namespace

bool is_mmx_mnemonic(Mnemonic m) {
    if (operation_name(m)) return true;
    switch (m) {
    case Mnemonic::Maskmovq: case Mnemonic::Movd: case Mnemonic::Movntq: case Mnemonic::Movq: case Mnemonic::Emms:
    case Mnemonic::Pinsrw: case Mnemonic::Pmovmskb: case Mnemonic::Pshufw: case Mnemonic::Pextrw: return true;
    default: return false;
    }
}

std::optional<std::string> lower_mmx_insn(const InstructionDetail& insn) {
    const Mnemonic m = insn.insn.mnemonic;
    if (!is_mmx_mnemonic(m) || names_xmm(insn)) return std::nullopt;
    // EMMS is tested before the operand count because it has no operands. It is also the only
    // block without zr4_mmx_enter.
    if (m == Mnemonic::Emms) return block({"zr4_mmx_emms(ctx);"});
    const unsigned count = insn.insn.operand_count;
    if (count < 2) return std::nullopt;
    const Operand& op0 = insn.op(0);
    const Operand& op1 = insn.op(1);
    std::vector<std::string> lines;

    if (const char* name = operation_name(m)) {
        const auto d = mmx_number(op0);
        if (!d) return std::nullopt;
        // An immediate is accepted only for the shift mnemonics, and only its low byte is used as
        // the count.
        if (op1.kind == OperandKind::Immediate) {
            const char* shift = immediate_shift_name(m);
            if (!shift || count != 2) return std::nullopt;
            return block({kEnter, "zr4_mm_set(ctx, " + std::to_string(*d) + ", zr4_mm_q(" + shift + "(zr4_mm_v(" +
                                      mm_get(*d) + "), " + std::to_string(op1.imm & 0xFFu) + ")));"});
        }
        if (count != 2) return std::nullopt;
        const Text src = source_text(insn, lines);
        if (!src) return std::nullopt;
        // Order of lines: the source's address line, if any, then the enter call, then the
        // read-combine-write of the destination.
        lines.push_back(kEnter);
        lines.push_back("zr4_mm_set(ctx, " + std::to_string(*d) + ", zr4_mm_q(" + name + "(zr4_mm_v(" + mm_get(*d) +
                        "), zr4_mm_v(" + *src + "))));");
        return block(lines);
    }

    switch (m) {
    case Mnemonic::Movd: {
        // Loads into MMX: the 32 bits read are zero-extended into the whole register.
        if (const auto d = mmx_number(op0)) {
            const Text r32 = read_operand(insn, 1, 32);
            if (!r32) return std::nullopt;
            return block({kEnter, "zr4_mm_set(ctx, " + std::to_string(*d) + ", (uint64_t)" + *r32 + ");"});
        }
        // Stores from MMX to a 32-bit register or to memory write only the register's low 32 bits.
        const auto s = mmx_number(op1);
        if (!s) return std::nullopt;
        const Text store = store_operand(insn, 0, 32, "(uint32_t)" + mm_get(*s));
        if (!store) return std::nullopt;
        return block({kEnter, *store});
    }
    case Mnemonic::Movq: {
        if (const auto d = mmx_number(op0)) {
            // source_text would accept a 4-byte memory operand, so MOVQ's 8-byte size is checked
            // first.
            if (op1.kind == OperandKind::Memory && op1.bits != 64) return std::nullopt;
            const Text src = source_text(insn, lines);
            if (!src) return std::nullopt;
            lines.push_back(kEnter);
            lines.push_back("zr4_mm_set(ctx, " + std::to_string(*d) + ", " + *src + ");");
            return block(lines);
        }
        const auto s = mmx_number(op1);
        if (!s || op0.kind != OperandKind::Memory || op0.bits != 64) return std::nullopt;
        const Text address = fs_address(insn);
        if (!address) return std::nullopt;
        return block({"uint32_t a = " + *address + ";", kEnter, "M64(a) = " + mm_get(*s) + ";"});
    }
    case Mnemonic::Movntq: {
        const auto s = mmx_number(op1);
        if (!s || op0.kind != OperandKind::Memory || op0.bits != 64) return std::nullopt;
        const Text address = fs_address(insn);
        if (!address) return std::nullopt;
        // This is the same plain 64-bit store as MOVQ's, with the address written inline. The
        // non-temporal hint has no effect here.
        return block({kEnter, "M64(" + *address + ") = " + mm_get(*s) + ";"});
    }
    case Mnemonic::Pshufw: {
        const auto d = mmx_number(op0);
        if (!d || count != 3 || insn.op(2).kind != OperandKind::Immediate) return std::nullopt;
        if (op1.kind == OperandKind::Memory && op1.bits != 64) return std::nullopt;
        const Text src = source_text(insn, lines);
        if (!src) return std::nullopt;
        lines.push_back(kEnter);
        // _mm_shufflelo_epi16 picks the four low words as PSHUFW's immediate selects them. For
        // example, 0x1B reverses their order.
        lines.push_back("zr4_mm_set(ctx, " + std::to_string(*d) + ", zr4_mm_q(_mm_shufflelo_epi16(zr4_mm_v(" + *src +
                        "), " + std::to_string(insn.op(2).imm & 0xFFu) + ")));");
        return block(lines);
    }
    case Mnemonic::Pextrw: {
        const auto s = mmx_number(op1);
        if (!s || count != 3 || insn.op(2).kind != OperandKind::Immediate) return std::nullopt;
        // The selected word is zero-extended. An immediate of 6 keeps 6 & 3 = 2, so the register
        // is shifted right by 32 and bits 32..47 are taken.
        const Text store = store_operand(insn, 0, 32,
                                         "(uint32_t)(uint16_t)(" + mm_get(*s) + " >> " + word_shift(insn.op(2)) + ")");
        if (!store) return std::nullopt;
        return block({kEnter, *store});
    }
    case Mnemonic::Pmovmskb: {
        const auto s = mmx_number(op1);
        if (!s) return std::nullopt;
        const Text store =
            store_operand(insn, 0, 32, "(uint32_t)_mm_movemask_epi8(zr4_mm_v(" + mm_get(*s) + "))");
        if (!store) return std::nullopt;
        return block({kEnter, *store});
    }
    case Mnemonic::Pinsrw: {
        const auto d = mmx_number(op0);
        if (!d || count != 3 || insn.op(2).kind != OperandKind::Immediate) return std::nullopt;
        // A memory source supplies 16 bits. A register source is read at 32 bits, and the cast
        // below keeps only its low word.
        const Text r = read_operand(insn, 1, op1.kind == OperandKind::Memory ? 16 : 32);
        if (!r) return std::nullopt;
        const std::string sh = word_shift(insn.op(2));
        const std::string dn = std::to_string(*d);
        // Clears the target word, then ORs in the new one. An immediate of 1 gives sh = 16: bits
        // 16..31 are cleared and the value is merged shifted left by 16.
        return block({kEnter, "zr4_mm_set(ctx, " + dn + ", (" + mm_get(*d) + " & ~(0xFFFFull << " + sh +
                                  ")) | (uint64_t)(uint16_t)" + *r + " << " + sh + ");"});
    }
    case Mnemonic::Maskmovq: {
        const auto m1 = mmx_number(op0);
        const auto m2 = mmx_number(op1);
        if (!m1 || !m2) return std::nullopt;
        // The implicit destination is DS:DI under a 16-bit address size; only DS:EDI is written here.
        if (insn.insn.address_bits != 32) return std::nullopt;
        // The target is EDI. An FS override adds ctx->fs_base, a GS override is refused, and any
        // other override keeps the plain EDI address.
        std::string target = "ctx->r[EDI]";
        if (insn.insn.segment_override == Reg::FS) target = "(uint32_t)(ctx->fs_base + ctx->r[EDI])";
        else if (insn.insn.segment_override == Reg::GS) return std::nullopt;
        return block({kEnter, "zr4_mmx_maskmovq(" + target + ", " + mm_get(*m1) + ", " + mm_get(*m2) + ");"});
    }
    default: return std::nullopt;
    }
}

}  // namespace tarvex::lift
