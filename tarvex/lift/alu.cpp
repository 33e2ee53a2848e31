/*
 * Turns integer ADD..TEST, INC, DEC, NEG and NOT into C blocks. Operands are read at the width of
 * operand 0 into the locals a, b and, for the carry forms, c. The local r holds the result
 * narrowed to that width. It is stored back unless the operation only sets flags. Flag lines come
 * only for flags live after the instruction. The flag-only instructions get their items from a
 * table and write nothing when none is live; nullopt declines the instruction and the empty text
 * means nothing to emit.
 */
#include "lift/alu.h"

namespace tarvex::lift {

namespace {

// expr is C text over the locals a, b and c. stores is false only for Cmp and Test, whose
// difference or mask feeds the flags alone. carry_in binds c to ctx->cf.
struct AluRow {
    const char* expr;
    bool stores;
    bool carry_in;
};

AluRow alu_row(AluOp op) {
    switch (op) {
    case AluOp::Add: return {"a + b", true, false};
    case AluOp::Adc: return {"a + b + c", true, true};
    case AluOp::Sub: return {"a - b", true, false};
    case AluOp::Sbb: return {"a - b - c", true, true};
    case AluOp::Cmp: return {"a - b", false, false};
    case AluOp::And: return {"a & b", true, false};
    case AluOp::Or: return {"a | b", true, false};
    case AluOp::Xor: return {"a ^ b", true, false};
    case AluOp::Test: return {"a & b", false, false};
    }
    // Reached only for a value outside the enum: the row stores nothing and reads no carry.
    return {"a", false, false};
}

FlagItems alu_flags(AluOp op, unsigned width) {
    switch (op) {
    case AluOp::Add: return add_flags(width, kAddCarry);
    case AluOp::Adc: return add_flags(width, kAdcCarry);
    // Cmp computes the same difference as Sub, so it shares Sub's flag items.
    case AluOp::Sub:
    case AluOp::Cmp: return subtract_flags(width, kSubCarry);
    case AluOp::Sbb: return subtract_flags(width, kSbbCarry);
    case AluOp::And:
    case AluOp::Or:
    case AluOp::Xor:
    case AluOp::Test: return logic_flags(width);
    }
    return {};
}

// Any other width, such as a floating or vector operand, makes both lowerings decline.
bool integer_width(unsigned width) { return width == 8 || width == 16 || width == 32; }

}  // namespace

std::optional<std::string> lower_alu(const InstructionDetail& insn, FlagSet live_after, AluOp op) {
    auto width = operand_width(insn, 0);
    // Operand 0's width governs both reads, so for a 16-bit ADD both a and b are 16-bit values.
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    auto a = read_operand(insn, 0, w);
    auto b = read_operand(insn, 1, w);
    if (!a || !b) return std::nullopt;

    const AluRow row = alu_row(op);
    const FlagItems items = alu_flags(op, w);
    // A compare whose flags nobody reads does nothing at all, not even its memory read.
    if (!row.stores && !any_live(live_after, items)) return std::string();

    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(std::string(width_type(w)) + " a = " + *a + ", b = " + *b +
                     (row.carry_in ? ", c = ctx->cf" : "") + ", r = " + narrow(w, row.expr) + ";");
    // If the destination cannot be written, the whole instruction is declined, even though the
    // opening lines were already built.
    if (row.stores) {
        auto store = store_operand(insn, 0, w, "r");
        if (!store) return std::nullopt;
        writer.emit_line(*store);
    } else if (!uses_name(live_after, items, "r")) {
        writer.emit_line("(void)r;");
    }
    emit_flag_lines(writer, live_after, items);
    writer.close_block();
    return writer.take();
}

std::optional<std::string> lower_unary(const InstructionDetail& insn, FlagSet live_after, UnaryOp op) {
    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    auto a = read_operand(insn, 0, w);
    if (!a) return std::nullopt;

    // Not keeps its empty items, so only the store is written; NOT changes no flags.
    const char* expr = "~a";
    FlagItems items;
    switch (op) {
    case UnaryOp::Inc: expr = "a + 1"; items = inc_flags(w); break;
    case UnaryOp::Dec: expr = "a - 1"; items = dec_flags(w); break;
    // Using 0u keeps the negation in unsigned arithmetic, and narrow cuts it to the width; for 8
    // bits and a = 1, r is 0xFF.
    case UnaryOp::Neg: expr = "0u - a"; items = neg_flags(w); break;
    case UnaryOp::Not: expr = "~a"; break;
    }

    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(std::string(width_type(w)) + " a = " + *a + ", r = " + narrow(w, expr) + ";");
    auto store = store_operand(insn, 0, w, "r");
    if (!store) return std::nullopt;
    writer.emit_line(*store);
    emit_flag_lines(writer, live_after, items);
    writer.close_block();
    return writer.take();
}

// Any other mnemonic gives nullopt before an operand is read.
std::optional<std::string> lower_unary(const InstructionDetail& insn, FlagSet live_after) {
    auto op = unary_op_of(insn.insn.mnemonic);
    if (!op) return std::nullopt;
    return lower_unary(insn, live_after, *op);
}

std::optional<AluOp> alu_op_of(Mnemonic mnemonic) {
    switch (mnemonic) {
    case Mnemonic::Add: return AluOp::Add;
    case Mnemonic::Adc: return AluOp::Adc;
    case Mnemonic::Sub: return AluOp::Sub;
    case Mnemonic::Sbb: return AluOp::Sbb;
    case Mnemonic::Cmp: return AluOp::Cmp;
    case Mnemonic::And: return AluOp::And;
    case Mnemonic::Or: return AluOp::Or;
    case Mnemonic::Xor: return AluOp::Xor;
    case Mnemonic::Test: return AluOp::Test;
    default: return std::nullopt;
    }
}

std::optional<UnaryOp> unary_op_of(Mnemonic mnemonic) {
    switch (mnemonic) {
    case Mnemonic::Inc: return UnaryOp::Inc;
    case Mnemonic::Dec: return UnaryOp::Dec;
    case Mnemonic::Neg: return UnaryOp::Neg;
    case Mnemonic::Not: return UnaryOp::Not;
    default: return std::nullopt;
    }
}

std::optional<FlagOnlyOp> flag_only_op_of(Mnemonic mnemonic) {
    switch (mnemonic) {
    case Mnemonic::Clc: return FlagOnlyOp::Clc;
    case Mnemonic::Stc: return FlagOnlyOp::Stc;
    case Mnemonic::Cmc: return FlagOnlyOp::Cmc;
    case Mnemonic::Cld: return FlagOnlyOp::Cld;
    case Mnemonic::Std: return FlagOnlyOp::Std;
    case Mnemonic::Sahf: return FlagOnlyOp::Sahf;
    default: return std::nullopt;
    }
}

FlagOnlyLowering flag_only_items(FlagOnlyOp op) {
    switch (op) {
    case FlagOnlyOp::Clc: return {std::nullopt, single_flag(kFlagCF, "0")};
    case FlagOnlyOp::Stc: return {std::nullopt, single_flag(kFlagCF, "1")};
    case FlagOnlyOp::Cmc: return {std::nullopt, single_flag(kFlagCF, "!ctx->cf")};
    case FlagOnlyOp::Cld: return {std::nullopt, single_flag(kFlagDF, "0")};
    case FlagOnlyOp::Std: return {std::nullopt, single_flag(kFlagDF, "1")};
    // h takes bits 8..15 of EAX (AH), the byte the SAHF flag lines read.
    case FlagOnlyOp::Sahf: return {std::string("uint32_t h = ctx->r[EAX] >> 8;"), sahf_flags()};
    }
    return {};
}

std::string emit_flag_only(const FlagOnlyLowering& lowering, FlagSet live_after) {
    // If no item is live, even the SAHF prelude is dropped and the empty text is returned.
    if (!any_live(live_after, lowering.items)) return std::string();
    StatementWriter writer(1);
    writer.open_block();
    if (lowering.prelude) writer.emit_line(*lowering.prelude);
    emit_flag_lines(writer, live_after, lowering.items);
    writer.close_block();
    return writer.take();
}

}  // namespace tarvex::lift
