/*
 * Turns one decoded x86 data-movement, stack or flag-register instruction into C statement text
 * that works on the guest context `ctx`. `lower_data_move` picks the lowering: SETcc and CMOVcc by
 * mnemonic range, then the flag-only operations, then a switch. The operand-based helpers take
 * widths and operand texts from `operand_width`, `read_operand` and `store_operand`, and return
 * nothing as soon as one of them fails; `lower_instruction` turns that into a not-implemented
 * site. Lowerings that need temporaries (`a`, `b`, `s`, `v`, `t`) wrap them in a `StatementWriter`
 * block at level 1, so the names stay local to that instruction.
 */
#include "lift/data_move.h"

#include <cstdlib>

#include "lift/alu.h"
#include "lift/flags.h"
#include "lift/function.h"
#include "lift/operand.h"

namespace tarvex::lift {

namespace {

using Text = std::optional<std::string>;

// The two-space indent matches a `StatementWriter` at level 1, so one-line and block lowerings
// line up.
std::string line(const std::string& statement) { return "  " + statement + "\n"; }

// Any width other than 8 or 16 gives `int32_t`.
const char* signed_type(unsigned width) {
    return width == 8 ? "int8_t" : width == 16 ? "int16_t" : "int32_t";
}

// Returns nothing for an instruction whose condition is `Cond::None`; otherwise it returns one of
// the sixteen table texts.
std::optional<std::string> condition(const InstructionDetail& insn) {
    auto code = condition_code(insn.insn.cond);
    if (!code) return std::nullopt;
    return condition_texts(*code);
}

// The destination (operand 0) sets the width, and the source is read at that same width.
Text lower_mov(const InstructionDetail& insn) {
    auto w = operand_width(insn, 0);
    if (!w) return std::nullopt;
    auto value = read_operand(insn, 1, *w);
    if (!value) return std::nullopt;
    auto store = store_operand(insn, 0, *w, *value);
    if (!store) return std::nullopt;
    return line(*store);
}

// The destination width comes from operand 0 and the source width from operand 1. For MOVSX the
// source is cast through the signed source type, then widened. For example, MOVSX EAX, BL with
// BL=0x80 gives `(uint32_t)(int8_t)` of the value, which is 0xFFFFFF80. MOVZX stores the source
// text as read.
Text lower_extend(const InstructionDetail& insn, bool sign) {
    auto w = operand_width(insn, 0);
    auto ws = operand_width(insn, 1);
    if (!w || !ws) return std::nullopt;
    auto source = read_operand(insn, 1, *ws);
    if (!source) return std::nullopt;
    std::string value = *source;
    if (sign) value = std::string("(") + width_type(*w) + ")(" + signed_type(*ws) + ")" + *source;
    auto store = store_operand(insn, 0, *w, value);
    if (!store) return std::nullopt;
    return line(*store);
}

// Stores the effective address itself into the destination; no guest memory is read.
Text lower_lea(const InstructionDetail& insn) {
    auto w = operand_width(insn, 0);
    if (!w) return std::nullopt;
    // An address computation: the segment base never takes part, even under an FS override.
    auto address = address_expression(insn, std::nullopt);
    if (!address) return std::nullopt;
    auto store = store_operand(insn, 0, *w, *address);
    if (!store) return std::nullopt;
    return line(*store);
}

// Only the register-register form is handled; a memory operand returns nothing. Both values are
// copied into `a` and `b` before either store, so the second store still sees the old value of the
// first register.
Text lower_xchg_registers(const InstructionDetail& insn) {
    if (insn.insn.operand_count < 2 || insn.op(0).kind != OperandKind::Register ||
        insn.op(1).kind != OperandKind::Register)
        return std::nullopt;
    auto w = operand_width(insn, 0);
    if (!w) return std::nullopt;
    auto a = read_operand(insn, 0, *w);
    auto b = read_operand(insn, 1, *w);
    if (!a || !b) return std::nullopt;
    auto store0 = store_operand(insn, 0, *w, "b");
    auto store1 = store_operand(insn, 1, *w, "a");
    if (!store0 || !store1) return std::nullopt;
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(std::string(width_type(*w)) + " a = " + *a + ", b = " + *b + ";");
    writer.emit_line(*store0);
    writer.emit_line(*store1);
    writer.close_block();
    return writer.take();
}

// Only the 32-bit register form is lowered.
Text lower_bswap(const InstructionDetail& insn) {
    if (insn.insn.form != Form::Bswap_r32) return std::nullopt;
    auto value = read_operand(insn, 0, 32);
    if (!value) return std::nullopt;
    auto store = store_operand(insn, 0, 32, "__builtin_bswap32(" + *value + ")");
    if (!store) return std::nullopt;
    return line(*store);
}

Text lower_setcc(const InstructionDetail& insn) {
    auto cond = condition(insn);
    if (!cond) return std::nullopt;
    // SETcc always writes a single byte, whatever the condition reads.
    auto store = store_operand(insn, 0, 8, *cond);
    if (!store) return std::nullopt;
    return line(*store);
}

// The read and the store both sit inside the `if`. A false condition therefore leaves the
// destination unchanged and never evaluates the source text.
Text lower_cmovcc(const InstructionDetail& insn) {
    auto cond = condition(insn);
    auto w = operand_width(insn, 0);
    if (!cond || !w) return std::nullopt;
    auto value = read_operand(insn, 1, *w);
    if (!value) return std::nullopt;
    auto store = store_operand(insn, 0, *w, *value);
    if (!store) return std::nullopt;
    return "  if (" + *cond + ") {\n    " + *store + "\n  }\n";
}

// Only the 32-bit form is lowered. An FS override adds `ctx->fs_base`, a GS override is declined,
// and any other segment adds nothing. The byte address is EBX plus the unsigned AL, wrapped to 32
// bits, and only AL is replaced. For example, EBX=0x1000 and AL=0x05 read the byte at 0x1005.
Text lower_xlatb(const InstructionDetail& insn) {
    if (insn.insn.form != Form::Xlatb_32) return std::nullopt;
    std::string fs;
    if (insn.insn.segment_override == Reg::FS) {
        fs = "ctx->fs_base + ";
    } else if (insn.insn.segment_override == Reg::GS) {
        return std::nullopt;
    }
    return line("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFFFF00u) | M8((uint32_t)(" + fs +
                "ctx->r[EBX] + (uint8_t)ctx->r[EAX]));");
}

// Only 16- and 32-bit forms are lowered. When `s` is zero the destination is left unchanged, which
// also keeps `__builtin_ctz`/`__builtin_clz` away from 0. ZF (`s == 0`) is written only when live.
// For s=0x10, BSF gives 4 and BSR gives 31-27=4; for s=0x8000, BSR gives 15.
Text lower_bit_scan(const InstructionDetail& insn, FlagSet live_after, bool forward) {
    auto w = operand_width(insn, 0);
    if (!w || (*w != 16 && *w != 32)) return std::nullopt;
    auto source = read_operand(insn, 1, *w);
    if (!source) return std::nullopt;
    auto store = store_operand(insn, 0, *w,
                               forward ? "(uint32_t)(__builtin_ctz(s))" : "(uint32_t)(31 - __builtin_clz(s))");
    if (!store) return std::nullopt;
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(std::string(width_type(*w)) + " s = " + *source + ";");
    writer.open_block("if (s)");
    writer.emit_line(*store);
    writer.close_block();
    emit_flag_lines(writer, live_after, zero_flag_item("s == 0"));
    writer.close_block();
    return writer.take();
}

// PUSH and POP move as many bytes as the decoder says the stack pointer changes by.
std::optional<unsigned> stack_width(const InstructionDetail& insn) {
    // Taking the absolute value lets PUSH and POP share this test whatever the sign of the change;
    // any size other than 2 or 4 is declined.
    const int change = std::abs(insn.insn.stack_change);
    if (change == 2) return 16u;
    if (change == 4) return 32u;
    return std::nullopt;
}

// The value is copied into `v` first. ESP then drops by the width in bytes (2 or 4) and `v` is
// stored at the new ESP.
Text lower_push(const InstructionDetail& insn) {
    auto w = stack_width(insn);
    if (!w) return std::nullopt;
    // The operand is read before ESP moves, so PUSH ESP pushes the old value.
    auto value = read_operand(insn, 0, *w);
    if (!value) return std::nullopt;
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(std::string(width_type(*w)) + " v = " + *value + ";");
    writer.emit_line("ctx->r[ESP] -= " + std::to_string(*w / 8) + "u;");
    writer.emit_line("M" + std::to_string(*w) + "(ctx->r[ESP]) = v;");
    writer.close_block();
    return writer.take();
}

Text lower_pop(const InstructionDetail& insn) {
    auto w = stack_width(insn);
    if (!w) return std::nullopt;
    // The destination's address is computed after ESP has moved, as the processor does.
    auto store = store_operand(insn, 0, *w, "v");
    if (!store) return std::nullopt;
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(std::string(width_type(*w)) + " v = M" + std::to_string(*w) + "(ctx->r[ESP]);");
    writer.emit_line("ctx->r[ESP] += " + std::to_string(*w / 8) + "u;");
    // The destination store comes after the increment, so POP ESP ends with the popped value
    // rather than the incremented pointer.
    writer.emit_line(*store);
    writer.close_block();
    return writer.take();
}

// Register r is stored at s-4(r+1), so index 0 lands at s-4 and index 7 at s-32. Index 4 stores
// `s`, the ESP value from before any store. ESP ends 32 bytes lower.
std::string lower_pushad() {
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("uint32_t s = ctx->r[ESP];");
    for (int r = 0; r < 8; ++r) {
        const std::string offset = std::to_string(4 * (r + 1));
        const std::string value = r == 4 ? std::string("s") : std::string("ctx->r[") + register_name(r) + "]";
        writer.emit_line("M32(s - " + offset + "u) = " + value + ";");
    }
    writer.emit_line("ctx->r[ESP] = s - 32u;");
    writer.close_block();
    return writer.take();
}

// Mirrors `lower_pushad`: register r is read from s+28-4r. After PUSHAD left ESP at old-32, index
// 0 comes from old-4, where PUSHAD put it. ESP still rises by the full 32 bytes.
std::string lower_popad() {
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("uint32_t s = ctx->r[ESP];");
    for (int r = 0; r < 8; ++r) {
        if (r == 4) continue;  // the saved ESP is skipped
        writer.emit_line(std::string("ctx->r[") + register_name(r) + "] = M32(s + " + std::to_string(28 - 4 * r) +
                         "u);");
    }
    writer.emit_line("ctx->r[ESP] = s + 32u;");
    writer.close_block();
    return writer.take();
}

// The pushed value has bits 16 and 17 cleared by the mask.
std::string lower_pushfd() {
    return "  {\n"
           "    uint32_t v = zr4_eflags_get(ctx) & 0xFFFCFFFFu;\n"
           "    ctx->r[ESP] -= 4u;\n"
           "    M32(ctx->r[ESP]) = v;\n"
           "  }\n";
}

// Only the bits set in the mask come from the popped value; every other bit keeps its current
// value. Bit 9 goes separately to `zr4_set_if` together with the instruction address.
std::string lower_popfd(uint32_t address) {
    return "  {\n"
           "    uint32_t v = M32(ctx->r[ESP]);\n"
           "    ctx->r[ESP] += 4u;\n"
           "    zr4_eflags_set(ctx, (v & 0x244cd5u) | (zr4_eflags_get(ctx) & ~0x244cd5u));\n"
           "    zr4_set_if(ctx, 0x" +
           hex8(address) +
           "u, (v >> 9) & 1u);\n"
           "  }\n";
}

// Only the 32-bit form with two operands is lowered. The frame size is the low 16 bits of the
// first immediate and the nesting level is the low byte modulo 32. Level 0 is push EBP, EBP=ESP,
// then ESP -= size if nonzero. At level 2: t=ESP-4 holds the old EBP and becomes `frame`, the loop
// copies M32(EBP-4) to t-4, `frame` goes to t-8, and ESP = t-8-size.
Text lower_enter(const InstructionDetail& insn) {
    if (insn.insn.form != Form::Enter_32 || insn.insn.operand_count < 2) return std::nullopt;
    const uint32_t size = insn.op(0).imm & 0xFFFFu;
    const uint32_t level = (insn.op(1).imm & 0xFFu) % 32;
    if (level == 0) {
        std::string text = line("ctx->r[ESP] -= 4u;") + line("M32(ctx->r[ESP]) = ctx->r[EBP];") +
                           line("ctx->r[EBP] = ctx->r[ESP];");
        if (size != 0) text += line("ctx->r[ESP] -= " + hex_constant(size) + ";");
        return text;
    }
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("uint32_t t = ctx->r[ESP] - 4u;");
    writer.emit_line("M32(t) = ctx->r[EBP];");
    writer.emit_line("uint32_t frame = t;");
    for (uint32_t i = 1; i < level; ++i) {
        writer.emit_line("t -= 4u;");
        // `ctx->r[EBP]` is still the caller's frame pointer here, because EBP is assigned only
        // after the loop.
        writer.emit_line("M32(t) = M32((uint32_t)(ctx->r[EBP] - " + hex_constant(4 * i) + "));");
    }
    writer.emit_line("t -= 4u;");
    writer.emit_line("M32(t) = frame;");
    writer.emit_line("ctx->r[EBP] = frame;");
    writer.emit_line("ctx->r[ESP] = t - " + hex_constant(size) + ";");
    writer.close_block();
    return writer.take();
}

// These range tests rely on the enumerators Seta..Sets and Cmova..Cmovs being declared
// contiguously.
bool is_setcc(Mnemonic m) { return m >= Mnemonic::Seta && m <= Mnemonic::Sets; }
bool is_cmovcc(Mnemonic m) { return m >= Mnemonic::Cmova && m <= Mnemonic::Cmovs; }

}  // namespace

// Must accept exactly what `lower_data_move` handles. `lower_integer_insn` asks it only after the
// locked, ALU, unary, multiply/divide and shift families have declined.
bool is_data_move_mnemonic(Mnemonic m) {
    switch (m) {
    case Mnemonic::Mov:
    case Mnemonic::Movsx:
    case Mnemonic::Movzx:
    case Mnemonic::Lea:
    case Mnemonic::Xchg:
    case Mnemonic::Bswap:
    case Mnemonic::Bsf:
    case Mnemonic::Bsr:
    case Mnemonic::Cbw:
    case Mnemonic::Cwde:
    case Mnemonic::Cwd:
    case Mnemonic::Cdq:
    case Mnemonic::Xlatb:
    case Mnemonic::Lahf:
    case Mnemonic::Push:
    case Mnemonic::Pop:
    case Mnemonic::Pushad:
    case Mnemonic::Popad:
    case Mnemonic::Pushfd:
    case Mnemonic::Popfd:
    case Mnemonic::Enter:
    case Mnemonic::Leave: return true;
    default: return is_setcc(m) || is_cmovcc(m) || flag_only_op_of(m).has_value();
    }
}

// The SETcc, CMOVcc and flag-only tests come before the switch, so their mnemonics never reach it.
// Flag-only operations write only the flags live after the instruction.
std::optional<std::string> lower_data_move(const InstructionDetail& insn, FlagSet live_after) {
    const Mnemonic m = insn.insn.mnemonic;
    if (is_setcc(m)) return lower_setcc(insn);
    if (is_cmovcc(m)) return lower_cmovcc(insn);
    if (auto op = flag_only_op_of(m)) return emit_flag_only(flag_only_items(*op), live_after);
    switch (m) {
    case Mnemonic::Mov: return lower_mov(insn);
    case Mnemonic::Movzx: return lower_extend(insn, false);
    case Mnemonic::Movsx: return lower_extend(insn, true);
    case Mnemonic::Lea: return lower_lea(insn);
    case Mnemonic::Xchg: return lower_xchg_registers(insn);
    case Mnemonic::Bswap: return lower_bswap(insn);
    // The upper 16 bits of EAX are kept: AL=0x80 makes AX 0xFF80.
    case Mnemonic::Cbw: return line("ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF0000u) | (uint16_t)(int8_t)ctx->r[EAX];");
    case Mnemonic::Cwde: return line("ctx->r[EAX] = (uint32_t)(int32_t)(int16_t)ctx->r[EAX];");
    case Mnemonic::Cwd:
        // EDX's upper half is kept, and its low half becomes all ones exactly when bit 15 of EAX
        // is set.
        return line("ctx->r[EDX] = (ctx->r[EDX] & 0xFFFF0000u) | ((ctx->r[EAX] & 0x8000u) ? 0xFFFFu : 0u);");
    // EAX=0x80000000 gives EDX=0xFFFFFFFF, and any value with bit 31 clear gives 0.
    case Mnemonic::Cdq: return line("ctx->r[EDX] = (uint32_t)((int32_t)ctx->r[EAX] >> 31);");
    case Mnemonic::Lahf:
        // AH gets SF, ZF, AF, PF and CF at bits 7, 6, 4, 2 and 0, with bit 1 always set by the
        // constant 2. AL and the upper half of EAX are kept.
        return line(
            "ctx->r[EAX] = (ctx->r[EAX] & 0xFFFF00FFu) | ((uint32_t)((ctx->sf << 7) | (ctx->zf << 6) | "
            "(ctx->af << 4) | (ctx->pf << 2) | 2 | ctx->cf) << 8);");
    case Mnemonic::Xlatb: return lower_xlatb(insn);
    case Mnemonic::Bsf: return lower_bit_scan(insn, live_after, true);
    case Mnemonic::Bsr: return lower_bit_scan(insn, live_after, false);
    case Mnemonic::Push: return lower_push(insn);
    case Mnemonic::Pop: return lower_pop(insn);
    case Mnemonic::Pushad: return lower_pushad();
    case Mnemonic::Popad: return lower_popad();
    case Mnemonic::Pushfd: return lower_pushfd();
    case Mnemonic::Popfd: return lower_popfd(insn.insn.address);
    case Mnemonic::Leave:
        // Only the 32-bit form is lowered; EBP is reloaded from the slot the old EBP points to.
        if (insn.insn.form != Form::Leave_32) return std::nullopt;
        return line("ctx->r[ESP] = ctx->r[EBP];") + line("ctx->r[EBP] = M32(ctx->r[ESP]);") +
               line("ctx->r[ESP] += 4u;");
    case Mnemonic::Enter: return lower_enter(insn);
    default: return std::nullopt;
    }
}

}  // namespace tarvex::lift
