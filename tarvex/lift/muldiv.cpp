/*
 * Lowers MUL, IMUL, DIV and IDIV into braced C blocks over ctx->r. Products are formed in a wider
 * C type, then tested for whether they fit, which gives CF and OF. A divide error calls zr4_unimpl
 * with the instruction's address and returns before any guest register is written.
 * find_chained_divides finds the two-DIV long-division idiom in a block. Its pairs go to
 * lower_chained_divide_first and lower_chained_divide_second, which share one 64-bit division
 * through zr4_dn.
 */
#include "lift/muldiv.h"

#include <cstdio>

namespace tarvex::lift {

namespace {

bool integer_width(unsigned width) { return width == 8 || width == 16 || width == 32; }

// MUL and IMUL set CF and OF to the same value: whether the product overflowed the destination.
void emit_product_flags(StatementWriter& writer, FlagSet live_after, const std::string& condition) {
    FlagItems items{{kFlagCF, condition}, {kFlagOF, condition}};
    emit_flag_lines(writer, live_after, items);
}

}  // namespace

// Single-operand MUL and IMUL multiply the implicit AL, AX or EAX by operand 0. Each C product
// type holds the full result (65535 * 65535 fits uint32_t), so only the upper half needs a test.
std::optional<std::string> lower_multiply(const InstructionDetail& insn, FlagSet live_after, bool is_signed) {
    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    auto src = read_operand(insn, 0, *width);
    if (!src) return std::nullopt;
    const std::string& s = *src;

    std::string product, condition;
    std::vector<std::string> results;
    switch (*width) {
    case 8:
        if (is_signed) {
            product = "int32_t p = (int8_t)ctx->r[EAX] * (int8_t)" + s + ";";
            // 8-bit forms write only AX and keep EAX's upper 16 bits. For example, unsigned AL =
            // 0x80 times 2 gives p = 0x100 and AX = 0x0100, and CF = OF = 1 because AH is
            // non-zero.
            results.push_back("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)p;");
            condition = "p != (int8_t)p";
        } else {
            product = "uint16_t p = (uint16_t)((uint8_t)ctx->r[EAX] * " + s + ");";
            results.push_back("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | p;");
            condition = "(p >> 8) != 0";
        }
        break;
    case 16:
        if (is_signed) {
            product = "int32_t p = (int16_t)ctx->r[EAX] * (int16_t)" + s + ";";
            results.push_back("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)p;");
            results.push_back("ctx->r[EDX] = (ctx->r[EDX] & 0xFFFF0000u) | ((uint32_t)p >> 16);");
            condition = "p != (int16_t)p";
        } else {
            product = "uint32_t p = (uint32_t)(uint16_t)ctx->r[EAX] * " + s + ";";
            results.push_back("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)p;");
            results.push_back("ctx->r[EDX] = (ctx->r[EDX] & 0xFFFF0000u) | (p >> 16);");
            condition = "(p >> 16) != 0";
        }
        break;
    default:
        if (is_signed) {
            product = "int64_t p = (int64_t)(int32_t)ctx->r[EAX] * (int32_t)" + s + ";";
            results.push_back("ctx->r[EAX] = (uint32_t)p;");
            results.push_back("ctx->r[EDX] = (uint32_t)((uint64_t)p >> 32);");
            condition = "p != (int32_t)p";
        } else {
            product = "uint64_t p = (uint64_t)ctx->r[EAX] * " + s + ";";
            results.push_back("ctx->r[EAX] = (uint32_t)p;");
            results.push_back("ctx->r[EDX] = (uint32_t)(p >> 32);");
            condition = "(p >> 32) != 0";
        }
        break;
    }

    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(product);
    for (const std::string& line : results) writer.emit_line(line);
    emit_product_flags(writer, live_after, condition);
    writer.close_block();
    return writer.take();
}

// Two-operand IMUL multiplies operand 0 by operand 1, and three-operand IMUL multiplies operand 1
// by operand 2. The result is truncated into operand 0. Both factors are cast to the signed width
// before widening. Any other operand count leaves a or b empty and gives nothing.
std::optional<std::string> lower_imul(const InstructionDetail& insn, FlagSet live_after) {
    auto width = operand_width(insn, 0);
    if (!width || (*width != 16 && *width != 32)) return std::nullopt;
    const unsigned w = *width;
    std::optional<std::string> a, b;
    if (insn.insn.operand_count == 2) {
        a = read_operand(insn, 0, w);
        b = read_operand(insn, 1, w);
    } else if (insn.insn.operand_count == 3) {
        a = read_operand(insn, 1, w);
        b = read_operand(insn, 2, w);
    }
    if (!a || !b) return std::nullopt;
    const std::string T = w == 16 ? "int16_t" : "int32_t";
    const std::string U = w == 16 ? "uint16_t" : "uint32_t";
    auto store = store_operand(insn, 0, w, "(" + U + ")p");
    if (!store) return std::nullopt;

    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("int64_t p = (int64_t)(" + T + ")" + *a + " * (" + T + ")" + *b + ";");
    writer.emit_line(*store);
    // At 16 bits, 0x4000 * 2 gives p = 32768, which (int16_t) makes -32768, so CF and OF are set.
    emit_product_flags(writer, live_after, "p != (" + T + ")p");
    writer.close_block();
    return writer.take();
}

// The quotient goes to AL, AX or EAX and the remainder to AH, DX or EDX. No flag lines are
// emitted.
std::optional<std::string> lower_divide(const InstructionDetail& insn, bool is_signed) {
    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    auto src = read_operand(insn, 0, w);
    if (!src) return std::nullopt;

    std::string dividend, type, divisor = *src;
    if (is_signed) divisor = std::string(w == 8 ? "(int8_t)" : w == 16 ? "(int16_t)" : "(int32_t)") + *src;
    switch (w) {
    case 8:
        dividend = is_signed ? "(int16_t)ctx->r[EAX]" : "(uint16_t)ctx->r[EAX]";
        type = is_signed ? "int32_t" : "uint32_t";
        break;
    case 16:
        dividend = is_signed ? "(int32_t)(((uint32_t)(uint16_t)ctx->r[EDX] << 16) | (uint16_t)ctx->r[EAX])"
                             : "((uint32_t)(uint16_t)ctx->r[EDX] << 16) | (uint16_t)ctx->r[EAX]";
        type = is_signed ? "int32_t" : "uint32_t";
        break;
    default:
        dividend = is_signed ? "(int64_t)(((uint64_t)ctx->r[EDX] << 32) | ctx->r[EAX])"
                             : "((uint64_t)ctx->r[EDX] << 32) | ctx->r[EAX]";
        type = is_signed ? "int64_t" : "uint64_t";
        break;
    }

    // Zero divisors and quotients that do not fit are the processor's divide error. The signed test
    // rules out the one overflowing C division (most negative dividend by -1) before dividing.
    std::string condition;
    if (!is_signed) {
        // The quotient fits w bits exactly when the dividend's upper half is below the divisor.
        // For example, at 8 bits AX = 0x0200 divided by 2 gives 2 >= 2, a divide error, since the
        // quotient would be 0x100.
        condition = "d == 0 || (n >> " + std::to_string(w) + ") >= d";
    } else {
        // n is int32_t for 8- and 16-bit dividends, so at 8 bits it never equals INT32_MIN. There
        // the range test catches -32768 / -1 = 32768 > 127 instead.
        const char* nmin = w == 32 ? "INT64_MIN" : "INT32_MIN";
        const char* qmin = w == 8 ? "-128" : w == 16 ? "-32768" : "INT32_MIN";
        const char* qmax = w == 8 ? "127" : w == 16 ? "32767" : "INT32_MAX";
        condition = std::string("d == 0 || (d == -1 && n == ") + nmin + ") || n / d < " + qmin + " || n / d > " + qmax;
    }
    char address[16];
    std::snprintf(address, sizeof address, "%08x", insn.insn.address);

    StatementWriter writer(1);
    writer.open_block();
    if (w == 32) {
        // The common case, a dividend that fits 32 bits (EDX zero, or EAX's sign extension), divides in 32
        // bits: a 64-bit host division costs several times as much.
        const std::string t = is_signed ? "int32_t" : "uint32_t";
        writer.emit_line(t + " d32 = " + divisor + ";");
        if (is_signed) {
            // This branch is taken when EDX is EAX's sign extension and d32 is non-zero. INT32_MIN
            // / -1 goes to the else branch, where it is a divide error.
            writer.emit_line("if (ctx->r[EDX] == (uint32_t)((int32_t)ctx->r[EAX] >> 31) && d32 != 0 && "
                             "!(d32 == -1 && ctx->r[EAX] == 0x80000000u)) {");
        } else {
            writer.emit_line("if (ctx->r[EDX] == 0 && d32 != 0) {");
        }
        writer.emit_line("  " + t + " n32 = (" + t + ")ctx->r[EAX];");
        writer.emit_line("  ctx->r[EAX] = (uint32_t)(n32 / d32);");
        writer.emit_line("  ctx->r[EDX] = (uint32_t)(n32 % d32);");
        writer.emit_line("} else {");
        // The rest divides EDX:EAX by 32 bits as the processor does (zr4_divl, zr4_idivl), once the
        // divide error is ruled out; the signed test compares magnitudes instead of dividing twice.
        if (is_signed) {
            writer.emit_line("  int64_t n = " + dividend + ";");
            // With an = |n| and ad = |d32|, the truncated quotient fits int32_t when an < 2^31 *
            // ad (same signs) or an < (2^31 + 1) * ad (different signs). A zero d32 gives ad = 0,
            // so the test reports an error. For example, n = -2^32 and d32 = 2 give -2^31, with no
            // error.
            writer.emit_line("  uint64_t an = n < 0 ? 0u - (uint64_t)n : (uint64_t)n;");
            writer.emit_line("  uint64_t ad = d32 < 0 ? 0u - (uint64_t)(int64_t)d32 : (uint64_t)d32;");
            writer.emit_line("  if (an >= ((n < 0) != (d32 < 0) ? 0x80000001u : 0x80000000u) * ad) { zr4_unimpl(ctx, 0x" +
                             std::string(address) + "u, \"divide error\"); return; }");
            writer.emit_line("  uint32_t r;");
            writer.emit_line("  ctx->r[EAX] = zr4_idivl(ctx->r[EDX], ctx->r[EAX], (uint32_t)d32, &r);");
        } else {
            writer.emit_line("  if (d32 == 0 || ctx->r[EDX] >= d32) { zr4_unimpl(ctx, 0x" + std::string(address) +
                             "u, \"divide error\"); return; }");
            writer.emit_line("  uint32_t r;");
            writer.emit_line("  ctx->r[EAX] = zr4_divl(ctx->r[EDX], ctx->r[EAX], d32, &r);");
        }
        writer.emit_line("  ctx->r[EDX] = r;");
        writer.emit_line("}");
        writer.close_block();
        return writer.take();
    }
    // Inside the 32-bit case the general division is the else branch, one level deeper.
    const std::string inner = w == 32 ? "  " : "";
    auto emit = [&](const std::string& line) { writer.emit_line(line == "}" ? line : inner + line); };
    emit(type + " n = " + dividend + ";");
    emit(type + " d = " + divisor + ";");
    emit("if (" + condition + ") { zr4_unimpl(ctx, 0x" + address + "u, \"divide error\"); return; }");
    switch (w) {
    case 8:
        // AL takes the quotient and AH the remainder, above EAX's upper half. For example, AX = 7
        // divided by 2 gives AX = 0x0103.
        emit("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | ((uint32_t)(uint8_t)(n % d) << 8) | "
                         "(uint8_t)(n / d);");
        break;
    case 16:
        emit("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)(n / d);");
        emit("ctx->r[EDX] = (ctx->r[EDX] & 0xFFFF0000u) | (uint16_t)(n % d);");
        break;
    default:
        emit("ctx->r[EAX] = (uint32_t)(n / d);");
        emit("ctx->r[EDX] = (uint32_t)(n % d);");
        emit("}");
        break;
    }
    writer.close_block();
    return writer.take();
}

namespace {

// The index of EDX in gprs_written bits and in reg32_operand results.
constexpr int kEdx = 2;

// The gpr_index of a 32-bit register operand, else -1.
int reg32_operand(const InstructionDetail& d, unsigned i) {
    if (i >= d.insn.operand_count || d.op(i).kind != OperandKind::Register) return -1;
    return reg_class(d.op(i).reg) == RegClass::Gpr32 ? gpr_index(d.op(i).reg) : -1;
}

// Whether EDX is zero when insns[at] starts: the last write to it in the block before is XOR/SUB EDX, EDX
// or MOV EDX, 0, and only instructions that run on into the next one lie between.
bool edx_zero_before(const std::vector<DecodedInstruction>& insns, size_t at) {
    // Walks back from the instruction before at, skipping those that leave EDX alone. The first
    // EDX writer decides the answer. Reaching a call, an interrupt, SYSENTER, anything that does
    // not fall through, or the block's start gives false.
    for (size_t j = at; j-- > 0;) {
        const DecodedInstruction& p = insns[j];
        const Mnemonic m = p.mnemonic;
        if (p.flow != Flow::Next || m == Mnemonic::Call || m == Mnemonic::Int || m == Mnemonic::Int1 ||
            m == Mnemonic::Int3 || m == Mnemonic::Into || m == Mnemonic::Sysenter)
            return false;
        if (!(p.gprs_written & (1u << kEdx))) continue;
        const InstructionDetail d = detail(p);
        if (d.insn.operand_count != 2 || reg32_operand(d, 0) != kEdx) return false;
        if (m == Mnemonic::Xor || m == Mnemonic::Sub) return reg32_operand(d, 1) == kEdx;
        return m == Mnemonic::Mov && d.op(1).kind == OperandKind::Immediate && d.op(1).imm == 0;
    }
    return false;
}

}  // namespace

// Each match is a 32-bit DIV by a register other than EAX or EDX, with EDX known zero. Only NOPs
// and MOVs into registers other than EDX and the divisor may follow it, then a DIV by the same
// register. For example, XOR EDX, EDX; DIV ECX; MOV EAX, EBX; DIV ECX gives a pair with EBX's
// index as the low word.
std::vector<ChainedDivide> find_chained_divides(const std::vector<DecodedInstruction>& insns) {
    std::vector<ChainedDivide> out;
    for (size_t a = 0; a < insns.size(); ++a) {
        if (insns[a].mnemonic != Mnemonic::Div || insns[a].operand_bits != 32) continue;
        const InstructionDetail da = detail(insns[a]);
        const int divisor = reg32_operand(da, 0);
        if (divisor < 0 || divisor == 0 || divisor == kEdx || !edx_zero_before(insns, a)) continue;
        // What each register holds, in terms of the values at the first step: 0..7 that register's value,
        // kQuotient/kRemainder the first step's results, kOther anything else.
        constexpr int kQuotient = 8, kRemainder = 9, kOther = 10, kLoaded = 11;
        constexpr int kEsp = 4;
        size_t load = 0;
        bool loaded = false;
        int holds[8] = {0, 1, 2, 3, 4, 5, 6, 7};
        // After the first step EAX holds its quotient and EDX its remainder; every other register
        // holds its own value.
        holds[0] = kQuotient;
        holds[kEdx] = kRemainder;
        for (size_t b = a + 1; b < insns.size(); ++b) {
            const DecodedInstruction& p = insns[b];
            if (p.mnemonic == Mnemonic::Nop) continue;
            if (p.mnemonic == Mnemonic::Div && p.operand_bits == 32) {
                const InstructionDetail db = detail(p);
                if (reg32_operand(db, 0) == divisor && holds[divisor] == divisor && holds[kEdx] == kRemainder &&
                    (holds[0] < 8 || holds[0] == kLoaded))
                    out.push_back({a, b, holds[0] == kLoaded ? -1 : holds[0], load});
                break;
            }
            // Any instruction other than a MOV that falls through ends the scan.
            if (p.mnemonic != Mnemonic::Mov || p.flow != Flow::Next) break;
            const InstructionDetail dm = detail(p);
            const int to = reg32_operand(dm, 0);
            // A MOV into EDX or the divisor would change the second step's dividend high half or
            // its divisor.
            if (dm.insn.operand_count != 2 || to < 0 || to == kEdx || to == divisor) break;
            const int from = reg32_operand(dm, 1);
            if (from >= 0) {
                // Copies carry what the source holds. So MOV ESI, EAX then MOV EAX, ESI leaves EAX
                // at kQuotient, which does not match.
                holds[to] = holds[from];
            } else if (dm.op(1).kind == OperandKind::Immediate) {
                holds[to] = kOther;
            } else if (!loaded && dm.op(1).kind == OperandKind::Memory && dm.op(1).bits == 32 &&
                       dm.op(1).mem.base == Reg::ESP && dm.op(1).mem.index == Reg::None &&
                       dm.insn.segment_override == Reg::None && dm.insn.address_bits == 32 && holds[kEsp] == kEsp) {
                // A word of the stack frame: nothing between the steps stores, so the first step can read
                // it too.
                loaded = true;
                load = b;
                holds[to] = kLoaded;
            } else {
                break;  // other loads (device memory, pointers the steps compute) stay where they are
            }
        }
    }
    return out;
}

// low is the C text of the second step's EAX. With EDX zero, the upper 32 bits of (EAX:low) / d32
// equal EAX / d32, and the upper half modulo d32 equals EAX % d32.
std::string lower_chained_divide_first(const InstructionDetail& insn, const std::string& low) {
    char address[16];
    std::snprintf(address, sizeof address, "%08x", insn.insn.address);
    const std::string d = *register32_text(insn.op(0).reg);
    // EDX is zero here, so only a zero divisor faults, and the second step cannot. Both steps' results
    // come from one division of the 64-bit number; EAX and EDX still get this step's quotient and
    // remainder, for anything that reads them before the second step.
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("uint32_t d32 = " + d + ";");
    writer.emit_line("if (d32 == 0) { zr4_unimpl(ctx, 0x" + std::string(address) + "u, \"divide error\"); return; }");
    // Both texts must run in order, and nothing may write zr4_dn between them. For example, EAX =
    // 5, low = 0 and d32 = 2 give EAX = 2 and EDX = 1.
    writer.emit_line("zr4_dn = ((uint64_t)ctx->r[EAX] << 32) | " + low + ";");
    writer.emit_line("ctx->r[EDX] = (uint32_t)((zr4_dn >> 32) % d32);");
    writer.emit_line("ctx->r[EAX] = (uint32_t)(zr4_dn / d32 >> 32);");
    writer.close_block();
    return writer.take();
}

// The divisor register is not written between the steps and was checked non-zero in the first, so
// no test is needed here. For example, zr4_dn = 5 << 32 divided by 2 gives EAX = 0x80000000 and
// EDX = 0.
std::string lower_chained_divide_second(const InstructionDetail& insn) {
    const std::string d = *register32_text(insn.op(0).reg);
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("uint32_t d32 = " + d + ";");
    writer.emit_line("ctx->r[EAX] = (uint32_t)(zr4_dn / d32);");
    writer.emit_line("ctx->r[EDX] = (uint32_t)(zr4_dn % d32);");
    writer.close_block();
    return writer.take();
}

bool is_muldiv_family(const InstructionDetail& insn) {
    switch (insn.insn.mnemonic) {
    case Mnemonic::Mul:
    case Mnemonic::Imul:
    case Mnemonic::Div:
    case Mnemonic::Idiv: return true;
    default: return false;
    }
}

std::optional<std::string> lower_muldiv_family(const InstructionDetail& insn, FlagSet live_after) {
    switch (insn.insn.mnemonic) {
    case Mnemonic::Mul: return lower_multiply(insn, live_after, false);
    case Mnemonic::Imul:
        // One-operand IMUL takes the widening path. Two- and three-operand IMUL take the
        // truncating one.
        if (insn.insn.operand_count == 1) return lower_multiply(insn, live_after, true);
        return lower_imul(insn, live_after);
    case Mnemonic::Div: return lower_divide(insn, false);
    case Mnemonic::Idiv: return lower_divide(insn, true);
    default: return std::nullopt;
    }
}

}  // namespace tarvex::lift
