/*
 * Turns the x86 shift, rotate and double-shift instructions into C statement blocks that compute
 * on the guest context. lower_shift_family maps the mnemonic to a ShiftKind and sends SHLD and
 * SHRD to lower_double_shift and the rest to lower_shift. Both read the count through shift_count,
 * build the result expression and a list of flag formulas, then write one StatementWriter block
 * that stores the result and emits the flag lines given the flags live afterwards. A count known
 * to be zero yields an empty string, a CL count wraps the body in if (n), and any operand the
 * helpers cannot handle yields nothing.
 */
#include "lift/shift.h"

namespace tarvex::lift {

namespace {

bool integer_width(unsigned width) { return width == 8 || width == 16 || width == 32; }

const char* signed_type(unsigned width) {
    switch (width) {
    case 8: return "int8_t";
    case 16: return "int16_t";
    default: return "int32_t";
    }
}

std::string dec(unsigned value) { return std::to_string(value); }

// "(W+1)-bit all ones" for the rotate-through-carry masks.
const char* carry_rotate_mask(unsigned width) {
    switch (width) {
    case 8: return "0x1ff";
    case 16: return "0x1ffff";
    // The 32-bit mask needs 33 bits, so it only fits a 64-bit literal; the caller appends ull to
    // it.
    default: return "0x1ffffffff";
    }
}

void append(FlagItems& items, const FlagItems& more) { items.insert(items.end(), more.begin(), more.end()); }

}  // namespace

// An 8-bit immediate is masked to five bits, so 33 becomes 1 and 32 becomes 0, which is marked as
// a no-operation; CL gets the same masking as run-time text; any other operand form yields
// nothing.
std::optional<ShiftCount> shift_count(const InstructionDetail& insn, unsigned position) {
    if (position >= insn.insn.operand_count) return std::nullopt;
    const Operand& op = insn.op(position);
    ShiftCount count;
    if (op.kind == OperandKind::Immediate && op.imm_bits == 8) {
        const unsigned value = op.imm & 31u;
        if (value == 0) {
            count.no_operation = true;
            return count;
        }
        count.known = value;
        count.text = dec(value) + "u";
        return count;
    }
    if (op.kind == OperandKind::Register && op.reg == Reg::CL) {
        count.dynamic = true;
        count.text = "(uint8_t)ctx->r[ECX] & 31u";
        return count;
    }
    return std::nullopt;
}

std::optional<std::string> lower_shift(const InstructionDetail& insn, FlagSet live_after, ShiftKind kind) {
    // Only kinds up to Rcr are lowered here; lower_shift_family sends SHLD and SHRD to
    // lower_double_shift instead.
    if (kind > ShiftKind::Rcr) return std::nullopt;
    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    auto a = read_operand(insn, 0, w);
    if (!a) return std::nullopt;
    auto count = shift_count(insn, 1);
    if (!count) return std::nullopt;
    // A zero count leaves the operand and flags alone, so an empty block is returned rather than
    // nothing, which would mean the instruction cannot be lowered.
    if (count->no_operation) return std::string();

    // OF is defined only for a one-bit shift; a CL count may be one at run time, so its formula is
    // kept.
    bool of_possible = count->dynamic || count->known == 1;
    if (kind == ShiftKind::Rcl || kind == ShiftKind::Rcr) {
        // The rotate through carry works on W+1 bits: a count that is 0 or 1 modulo W+1 behaves as the
        // one-bit form would for OF, so those counts write it too.
        const unsigned modular = count->known % (w + 1);
        // Example: an 8-bit RCL by 10 gives 10 % 9 = 1, so OF is listed.
        of_possible = of_possible || modular == 0 || modular == 1;
    }
    auto store = store_operand(insn, 0, w, "r");
    if (!store) return std::nullopt;

    const std::string T = width_type(w);
    const std::string W = dec(w), w1 = dec(w - 1), w2 = dec(w - 2), wp1 = dec(w + 1);
    std::vector<std::string> lines;
    FlagItems items;
    std::string cf, of;
    switch (kind) {
    case ShiftKind::Shl:
        lines.push_back(T + " r = " + narrow(w, "(uint32_t)a << n") + ";");
        // CF is the last bit shifted out, bit W of the widened shift: for 8-bit a = 0x81 and n = 1
        // the shift gives 0x102, and bit 8 is 1. OF is the new top bit xor that CF.
        cf = "(((uint64_t)a << n) >> " + W + ") & 1";
        of = "((r >> " + w1 + ") ^ (((uint64_t)a << n) >> " + W + ")) & 1";
        break;
    case ShiftKind::Shr:
        lines.push_back(T + " r = " + narrow(w, "a >> n") + ";");
        // CF is bit n-1 of a, the last bit out on the right; OF takes the original top bit, as the
        // one-bit form defines it.
        cf = "(a >> (n - 1)) & 1";
        of = "(a >> " + w1 + ") & 1";
        break;
    case ShiftKind::Sar:
        lines.push_back(T + " r = (" + T + ")((" + signed_type(w) + ")a >> n);");
        cf = "((int" + W + "_t)a >> (n - 1)) & 1";
        // An arithmetic right shift by one keeps the sign, so OF is zero.
        of = "0";
        break;
    case ShiftKind::Rol:
        // The amount is reduced modulo W and the back shift is masked too, so m = 0 shifts both
        // ways by 0 instead of by W; an 8-bit ROL by 9 rotates by 1.
        lines.push_back("unsigned m = n & " + w1 + "u;");
        lines.push_back(T + " r = " + narrow(w, "(a << m) | (a >> ((" + W + "u - m) & " + w1 + "u))") + ";");
        // After a left rotate, the bit carried round lands in bit 0, which becomes CF; OF is that
        // bit xor the new top bit.
        cf = "r & 1";
        of = "((r >> " + w1 + ") ^ r) & 1";
        break;
    case ShiftKind::Ror:
        lines.push_back("unsigned m = n & " + w1 + "u;");
        lines.push_back(T + " r = " + narrow(w, "(a >> m) | (a << ((" + W + "u - m) & " + w1 + "u))") + ";");
        // After a right rotate, CF is the new top bit and OF is the xor of the top two bits.
        cf = "(r >> " + w1 + ") & 1";
        of = "((r >> " + w1 + ") ^ (r >> " + w2 + ")) & 1";
        break;
    case ShiftKind::Rcl:
    case ShiftKind::Rcr: {
        const bool left = kind == ShiftKind::Rcl;
        // x holds CF above the W operand bits and is rotated as a W+1 bit value. Bit W of y
        // becomes CF and the low W bits become the result. With m = 0 the back shift moves every
        // bit out, so y equals x.
        lines.push_back("unsigned m = n % " + wp1 + "u;");
        lines.push_back("uint64_t x = ((uint64_t)ctx->cf << " + W + ") | a;");
        lines.push_back(std::string("uint64_t y = ((") + (left ? "x << m" : "x >> m") + ") | (" +
                        (left ? "x >> (" : "x << (") + wp1 + "u - m))) & " + carry_rotate_mask(w) + "ull;");
        lines.push_back(T + " r = (" + T + ")y;");
        cf = "(y >> " + W + ") & 1";
        of = left ? "((r >> " + w1 + ") ^ (y >> " + W + ")) & 1" : "((r >> " + w1 + ") ^ (r >> " + w2 + ")) & 1";
        break;
    }
    default: return std::nullopt;
    }
    items.push_back({kFlagCF, cf});
    if (of_possible) items.push_back({kFlagOF, of});
    // Formulas from result_flags are added only for the plain shifts; rotates list CF and OF
    // alone.
    if (kind == ShiftKind::Shl || kind == ShiftKind::Shr || kind == ShiftKind::Sar) append(items, result_flags(w));

    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(T + " a = " + *a + ";");
    writer.emit_line("unsigned n = " + count->text + ";");
    // A zero CL count at run time leaves the operand and every flag as they were, so all writes
    // sit inside this guard.
    if (count->dynamic) writer.open_block("if (n)");
    for (const std::string& line : lines) writer.emit_line(line);
    writer.emit_line(*store);
    emit_flag_lines(writer, live_after, items);
    if (count->dynamic) writer.close_block();
    writer.close_block();
    return writer.take();
}

std::optional<std::string> lower_double_shift(const InstructionDetail& insn, FlagSet live_after, ShiftKind kind) {
    if (kind != ShiftKind::Shld && kind != ShiftKind::Shrd) return std::nullopt;
    auto width = operand_width(insn, 0);
    // Double shifts are lowered only for 16 and 32 bit operands.
    if (!width || (*width != 16 && *width != 32)) return std::nullopt;
    const unsigned w = *width;
    auto a = read_operand(insn, 0, w);
    auto b = read_operand(insn, 1, w);
    if (!a || !b) return std::nullopt;
    auto count = shift_count(insn, 2);
    if (!count) return std::nullopt;
    if (count->no_operation) return std::string();
    const bool of_possible = count->dynamic || count->known == 1;
    auto store = store_operand(insn, 0, w, "r");
    if (!store) return std::nullopt;

    const std::string T = width_type(w);
    const bool left = kind == ShiftKind::Shld;
    std::string x, r, cf;
    if (left) {
        // The source fills the bits shifted in from the right; in 16 bits it is repeated, so counts above
        // 16 keep taking source bits.
        x = w == 32 ? "((uint64_t)a << 32) | b" : "((uint64_t)a << 32) | ((uint64_t)b << 16) | b";
        // r is the top 32 bits after the shift, so the low end of the result is filled from b; CF
        // is the last bit of a shifted out, bit 64-n of x.
        r = "(x << n) >> 32";
        // In 16 bits a sits at bits 32 to 47, so the last bit out is bit 48-n; counts above 16
        // give CF 0 here.
        cf = w == 32 ? "(x >> (64 - n)) & 1" : "n > 16 ? 0 : (x >> (48 - n)) & 1";
    } else {
        // Here b sits above a so its low bits flow into the top of the result, and the cast to T
        // keeps the low W bits; for 16 bits with n = 4 the result is a >> 4 with the low four bits
        // of b on top.
        x = w == 32 ? "((uint64_t)b << 32) | a" : "((uint64_t)b << 32) | ((uint64_t)b << 16) | a";
        r = "x >> n";
        cf = w == 32 ? "(x >> (n - 1)) & 1" : "n > 16 ? 0 : (x >> (n - 1)) & 1";
    }
    FlagItems items;
    items.push_back({kFlagCF, cf});
    // OF is set when the sign bit of the result differs from that of a.
    if (of_possible) items.push_back({kFlagOF, "((r ^ a) >> " + dec(w - 1) + ") & 1"});
    append(items, result_flags(w));

    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(T + " a = " + *a + ", b = " + *b + ";");
    writer.emit_line("unsigned n = " + count->text + ";");
    if (count->dynamic) writer.open_block("if (n)");
    writer.emit_line("uint64_t x = " + x + ";");
    writer.emit_line(T + " r = (" + T + ")(" + r + ");");
    writer.emit_line(*store);
    emit_flag_lines(writer, live_after, items);
    if (count->dynamic) writer.close_block();
    writer.close_block();
    return writer.take();
}

// Mnemonics outside the nine shift and rotate forms give nothing, which is_shift_family and
// lower_shift_family rely on.
std::optional<ShiftKind> shift_kind_of(Mnemonic mnemonic) {
    switch (mnemonic) {
    case Mnemonic::Shl: return ShiftKind::Shl;
    case Mnemonic::Shr: return ShiftKind::Shr;
    case Mnemonic::Sar: return ShiftKind::Sar;
    case Mnemonic::Rol: return ShiftKind::Rol;
    case Mnemonic::Ror: return ShiftKind::Ror;
    case Mnemonic::Rcl: return ShiftKind::Rcl;
    case Mnemonic::Rcr: return ShiftKind::Rcr;
    case Mnemonic::Shld: return ShiftKind::Shld;
    case Mnemonic::Shrd: return ShiftKind::Shrd;
    default: return std::nullopt;
    }
}

bool is_shift_family(const InstructionDetail& insn) { return shift_kind_of(insn.insn.mnemonic).has_value(); }

std::optional<std::string> lower_shift_family(const InstructionDetail& insn, FlagSet live_after) {
    auto kind = shift_kind_of(insn.insn.mnemonic);
    if (!kind) return std::nullopt;
    // Double shifts take a second source operand and a third count operand, so they need their own
    // lowering.
    if (*kind == ShiftKind::Shld || *kind == ShiftKind::Shrd) return lower_double_shift(insn, live_after, *kind);
    return lower_shift(insn, live_after, *kind);
}

}  // namespace tarvex::lift
