/*
 * Turns lock-prefixed read-modify-write instructions, compare-exchanges, xadd, memory xchg and the
 * bit tests into C statement text, or into nullopt when an operand form or width is not handled.
 * Each lowering reads its operands through the shared operand helpers, opens one brace block with
 * a StatementWriter, declares short locals (a for the old value, b for the source, r for the
 * result, v and k for bit tests), adds the flag lines for what is live afterwards, and closes the
 * block. The lock-prefixed path emits __atomic builtins on the address ad declared by
 * begin_locked_block; the plain forms read and write through the ordinary operand stores instead.
 * lower_locked_family dispatches whatever is_locked_family accepts, and is the only place where a
 * lock prefix takes precedence over the mnemonic.
 */
#include "lift/locked.h"

namespace tarvex::lift {

namespace {

// Every emitted builtin passes this order for both success and failure, so the compare-exchange
// loops below use the same ordering on both paths.
constexpr const char* kSeqCst = "__ATOMIC_SEQ_CST";

// Widths the byte, word and dword paths accept; 64-bit memory is reached only through the
// cmpxchg8b lowerings.
bool integer_width(unsigned width) { return width == 8 || width == 16 || width == 32; }

// For width 16 this yields "MA16(ad)", which always refers to the local ad that the surrounding
// block has already declared.
std::string ma(unsigned width) { return "MA" + std::to_string(width) + "(ad)"; }

// Used by the locked not: xor with this mask flips each bit of the operand, and the caller appends
// "u" to it.
const char* all_ones(unsigned width) { return width == 8 ? "0xff" : width == 16 ? "0xffff" : "0xffffffff"; }

// The implicit comparand of cmpxchg; any width other than 8 or 16 maps to EAX, so callers must
// have checked the width first.
Reg accumulator(unsigned width) { return width == 8 ? Reg::AL : width == 16 ? Reg::AX : Reg::EAX; }

// The position is checked against operand_count first, so op(position) is never consulted past the
// decoded operands.
bool is_memory(const InstructionDetail& insn, unsigned position) {
    return position < insn.insn.operand_count && insn.op(position).kind == OperandKind::Memory;
}
bool is_register(const InstructionDetail& insn, unsigned position) {
    return position < insn.insn.operand_count && insn.op(position).kind == OperandKind::Register;
}

// The address of a register bit offset on memory: the offset is a signed bit number counted from the
// operand's address, so the word it falls in is found by an arithmetic shift.
std::string adjusted_address_line(const std::string& address, unsigned width) {
    // The offset o is cast to a signed type so negative offsets move backwards: at width 32, o =
    // 37 gives 37 >> 5 = 1, so ad is the address plus 4 and k becomes 37 & 31 = 5; o = -1 gives -1
    // * 4, so ad is the address minus 4 and k becomes 31.
    const char* s = width == 16 ? "int16_t" : "int32_t";
    const char* sh = width == 16 ? "4" : "5";
    const char* sz = width == 16 ? "2u" : "4u";
    return std::string("uint32_t ad = (uint32_t)(") + address + " + (uint32_t)((" + s + ")o >> " + sh + ") * " + sz + ");";
}

// The bit index of an 8-bit immediate bit offset: modulo the width, in decimal.
std::optional<std::string> immediate_bit_index(const InstructionDetail& insn, unsigned width) {
    // Only an 8-bit immediate second operand qualifies; for example, imm 35 gives "3u" at width 32
    // and "3u" at width 16, because 35 % 16 is also 3.
    if (insn.insn.operand_count < 2) return std::nullopt;
    const Operand& op = insn.op(1);
    if (op.kind != OperandKind::Immediate || op.imm_bits != 8) return std::nullopt;
    return std::to_string((op.imm & 0xFFu) % width) + "u";
}

// The plain lowering stores new_value computed from the old word v; the locked lowering passes
// mask to __atomic_fetch_<fetch>, so Btr clears just bit k by and-ing with its complement.
struct BitOp {
    const char* new_value;  // plain form: the new word from v and k
    const char* mask;       // locked form: the mask and the fetch operation
    const char* fetch;
};

// Bt has no entry, so lower_bit_test emits no store for it and the locked bit-test path rejects
// it.
std::optional<BitOp> bit_op(Mnemonic mnemonic) {
    switch (mnemonic) {
    case Mnemonic::Bts: return BitOp{"v | (1u << k)", "(1u << k)", "or"};
    case Mnemonic::Btr: return BitOp{"v & ~(1u << k)", "~(1u << k)", "and"};
    case Mnemonic::Btc: return BitOp{"v ^ (1u << k)", "(1u << k)", "xor"};
    default: return std::nullopt;
    }
}

// Accepts 16- and 32-bit operands only. With a register offset the address is adjusted, so the bit
// may lie outside the operand's own word; an immediate offset keeps ad at the operand address. v
// receives the old word for the flag lines.
std::optional<std::string> lower_locked_bit_test(const InstructionDetail& insn, FlagSet live_after) {
    auto op = bit_op(insn.insn.mnemonic);
    if (!op) return std::nullopt;
    auto width = operand_width(insn, 0);
    if (!width || (*width != 16 && *width != 32)) return std::nullopt;
    const unsigned w = *width;
    const std::string T = width_type(w);
    auto address = fs_address(insn);
    if (!address) return std::nullopt;

    StatementWriter writer(1);
    writer.open_block();
    std::string k;
    if (is_register(insn, 1)) {
        auto o = read_operand(insn, 1, w);
        if (!o) return std::nullopt;
        writer.emit_line(T + " o = " + *o + ";");
        writer.emit_line(adjusted_address_line(*address, w));
        // After the address adjustment, k picks the bit within the word that ad now names, for
        // example o & 15 at width 16.
        k = "o & " + std::to_string(w - 1) + "u";
    } else if (auto index = immediate_bit_index(insn, w)) {
        writer.emit_line("uint32_t ad = " + *address + ";");
        k = *index;
    } else {
        return std::nullopt;
    }
    writer.emit_line("unsigned k = " + k + ";");
    writer.emit_line(T + " v = __atomic_fetch_" + op->fetch + "(" + ma(w) + ", (" + T + ")" + op->mask + ", " +
                     kSeqCst + ");");
    // v exists only for the CF computation; when CF is dead, this line still marks it as used in
    // the generated code.
    if ((live_after & kFlagCF) == 0) writer.emit_line("(void)v;");
    emit_flag_lines(writer, live_after, bit_test_flags());
    writer.close_block();
    return writer.take();
}

// m starts as EDX:EAX. On a mismatch, __atomic_compare_exchange_n writes the current memory value
// into m, and the if block splits it back into EAX and EDX. eq then drives ZF through
// zero_flag_item. The memory-operand check is done by lower_locked_rmw before it calls this.
std::optional<std::string> lower_locked_cmpxchg8b(const InstructionDetail& insn, FlagSet live_after) {
    auto writer = begin_locked_block(insn);
    if (!writer) return std::nullopt;
    writer->emit_line("uint64_t m = ((uint64_t)ctx->r[EDX] << 32) | ctx->r[EAX];");
    writer->emit_line(std::string("uint8_t eq = __atomic_compare_exchange_n(MA64(ad), &m, ((uint64_t)ctx->r[ECX] << 32) | "
                                  "ctx->r[EBX], 0, ") + kSeqCst + ", " + kSeqCst + ");");
    writer->open_block("if (!eq)");
    writer->emit_line("ctx->r[EAX] = (uint32_t)m;");
    writer->emit_line("ctx->r[EDX] = (uint32_t)(m >> 32);");
    writer->close_block();
    emit_flag_lines(*writer, live_after, zero_flag_item("eq"));
    writer->close_block();
    return writer->take();
}

}  // namespace

// Opens the block and declares ad; it returns nullopt when fs_address cannot form the address. The
// caller must close the block, either directly or through finish_fetch_op.
std::optional<StatementWriter> begin_locked_block(const InstructionDetail& insn) {
    auto address = fs_address(insn);
    if (!address) return std::nullopt;
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("uint32_t ad = " + *address + ";");
    return writer;
}

// Declares r as the narrowed result only when the flag lines name r. Otherwise a is voided, unless
// the caller keeps a or the flags read it. This then closes the block opened by
// begin_locked_block, so callers must not close it again.
std::string finish_fetch_op(StatementWriter& writer, FlagSet live_after, unsigned width, const FlagItems& items,
                            const std::string& result_expr, bool keeps_a) {
    if (uses_name(live_after, items, "r")) {
        writer.emit_line(std::string(width_type(width)) + " r = " + narrow(width, result_expr) + ";");
    } else if (!keeps_a && !uses_name(live_after, items, "a")) {
        writer.emit_line("(void)a;");
    }
    emit_flag_lines(writer, live_after, items);
    writer.close_block();
    return writer.take();
}

// Expects a to hold a loaded value and r to be declared. Each failed strong compare-exchange
// reloads a with the current memory value, so r is recomputed from fresh data until the store
// succeeds.
void emit_cas_loop(StatementWriter& writer, unsigned width, const std::string& result_expr) {
    writer.open_block("do");
    writer.emit_line("r = " + narrow(width, result_expr) + ";");
    writer.close_block_with("while (!__atomic_compare_exchange_n(" + ma(width) + ", &a, r, 0, " + kSeqCst + ", " +
                            kSeqCst + "));");
}

// Requires a memory destination, because lock is only meaningful on one. cmpxchg8b, xchg and the
// bit tests go to their own lowerings; everything else here must be 8, 16 or 32 bits wide.
std::optional<std::string> lower_locked_rmw(const InstructionDetail& insn, FlagSet live_after) {
    if (!is_memory(insn, 0)) return std::nullopt;
    const Mnemonic m = insn.insn.mnemonic;
    if (m == Mnemonic::Cmpxchg8b) return lower_locked_cmpxchg8b(insn, live_after);
    if (m == Mnemonic::Xchg) return lower_xchg_memory(insn);
    if (m == Mnemonic::Bts || m == Mnemonic::Btr || m == Mnemonic::Btc) return lower_locked_bit_test(insn, live_after);

    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    const std::string T = width_type(w);
    const std::string mem = ma(w);
    std::optional<std::string> b;
    // need_b stores the source text in b; fetch_line dereferences b, so it may only run after
    // need_b has succeeded.
    auto need_b = [&]() {
        b = read_operand(insn, 1, w);
        return b.has_value();
    };
    auto fetch_line = [&](const char* op) {
        return T + " b = " + *b + ", a = __atomic_fetch_" + op + "(" + mem + ", b, " + kSeqCst + ");";
    };
    auto load_line = [&]() { return std::string("__atomic_load_n(") + mem + ", " + kSeqCst + ")"; };

    switch (m) {
    case Mnemonic::Add:
    case Mnemonic::Sub:
    case Mnemonic::And:
    case Mnemonic::Or:
    case Mnemonic::Xor: {
        if (!need_b()) return std::nullopt;
        auto writer = begin_locked_block(insn);
        if (!writer) return std::nullopt;
        const char* op = m == Mnemonic::Add ? "add" : m == Mnemonic::Sub ? "sub" : m == Mnemonic::And ? "and"
                         : m == Mnemonic::Or ? "or" : "xor";
        writer->emit_line(fetch_line(op));
        // The fetch returns the old value in a, so the true result is rebuilt as a + b only when
        // the flags need r.
        if (m == Mnemonic::Add) return finish_fetch_op(*writer, live_after, w, add_flags(w, kAddCarry), "a + b", false);
        if (m == Mnemonic::Sub) return finish_fetch_op(*writer, live_after, w, subtract_flags(w, kSubCarry), "a - b", false);
        const char* expr = m == Mnemonic::And ? "a & b" : m == Mnemonic::Or ? "a | b" : "a ^ b";
        return finish_fetch_op(*writer, live_after, w, logic_flags(w), expr, false);
    }
    case Mnemonic::Adc:
    case Mnemonic::Sbb: {
        if (!need_b()) return std::nullopt;
        auto writer = begin_locked_block(insn);
        if (!writer) return std::nullopt;
        // The carry is read once, before the loop: a retry must not see a carry the loop itself made.
        writer->emit_line(T + " b = " + *b + ", c = ctx->cf, a = " + load_line() + ", r;");
        const bool add = m == Mnemonic::Adc;
        // There is no fetch builtin that also adds or subtracts the carry, so the result goes
        // through the compare-exchange loop with the carry c fixed.
        emit_cas_loop(*writer, w, add ? "a + b + c" : "a - b - c");
        emit_flag_lines(*writer, live_after,
                        add ? add_flags(w, kAdcCarry) : subtract_flags(w, kSbbCarry));
        writer->close_block();
        return writer->take();
    }
    case Mnemonic::Inc:
    case Mnemonic::Dec: {
        auto writer = begin_locked_block(insn);
        if (!writer) return std::nullopt;
        const bool inc = m == Mnemonic::Inc;
        // The constant is cast to T so that the fetch operates at the operand width; inc and dec
        // then use their own flag sets.
        writer->emit_line(T + " a = __atomic_fetch_" + (inc ? "add" : "sub") + "(" + mem + ", (" + T + ")1, " +
                          kSeqCst + ");");
        return finish_fetch_op(*writer, live_after, w, inc ? inc_flags(w) : dec_flags(w), inc ? "a + 1" : "a - 1",
                               false);
    }
    case Mnemonic::Neg: {
        auto writer = begin_locked_block(insn);
        if (!writer) return std::nullopt;
        writer->emit_line(T + " a = " + load_line() + ", r;");
        // Negation has no fetch builtin either, so it also retries through compare-exchange with r
        // = 0u - a.
        emit_cas_loop(*writer, w, "0u - a");
        emit_flag_lines(*writer, live_after, neg_flags(w));
        writer->close_block();
        return writer->take();
    }
    case Mnemonic::Not: {
        auto writer = begin_locked_block(insn);
        if (!writer) return std::nullopt;
        // not changes no flags, so neither flag lines nor a result are emitted.
        writer->emit_line("__atomic_fetch_xor(" + mem + ", (" + T + ")" + all_ones(w) + "u, " + kSeqCst + ");");
        writer->close_block();
        return writer->take();
    }
    case Mnemonic::Xadd: {
        if (!need_b() || !is_register(insn, 1)) return std::nullopt;
        // After the fetch, the register source receives the old memory value a; keeps_a is true
        // because that write-back already reads a.
        auto write_back = write_register(insn.op(1).reg, "a");
        if (!write_back) return std::nullopt;
        auto writer = begin_locked_block(insn);
        if (!writer) return std::nullopt;
        writer->emit_line(fetch_line("add"));
        writer->emit_line(*write_back);
        return finish_fetch_op(*writer, live_after, w, add_flags(w, kAddCarry), "a + b", true);
    }
    case Mnemonic::Cmpxchg: {
        if (!need_b()) return std::nullopt;
        auto acc = read_register(accumulator(w));
        auto acc_write = write_register(accumulator(w), "b");
        if (!acc || !acc_write) return std::nullopt;
        auto writer = begin_locked_block(insn);
        if (!writer) return std::nullopt;
        // On success b still equals a (r is 0, ZF 1); on failure it holds the memory value, which the
        // accumulator receives, and the flags compare the accumulator with it.
        writer->emit_line(T + " a = " + *acc + ", b = a;");
        // b starts as a copy of the accumulator. On failure the builtin overwrites b with the
        // memory value, which the if body then copies into the accumulator.
        writer->open_block("if (!__atomic_compare_exchange_n(" + mem + ", &b, " + *b + ", 0, " + kSeqCst + ", " +
                           kSeqCst + "))");
        writer->emit_line(*acc_write);
        writer->close_block();
        return finish_fetch_op(*writer, live_after, w, subtract_flags(w, kSubCarry), "a - b", true);
    }
    default: return std::nullopt;
    }
}

// The memory operand may be on either side. The exchange is always emitted as __atomic_exchange_n,
// whether or not a lock prefix is present, and no flags are produced.
std::optional<std::string> lower_xchg_memory(const InstructionDetail& insn) {
    if (insn.insn.operand_count != 2) return std::nullopt;
    unsigned memory_position;
    if (is_memory(insn, 0) && is_register(insn, 1)) {
        memory_position = 0;
    } else if (is_register(insn, 0) && is_memory(insn, 1)) {
        memory_position = 1;
    } else {
        return std::nullopt;
    }
    // For xchg eax, [m], the memory position is 1, so the register position is 0.
    const unsigned register_position = 1 - memory_position;
    auto width = operand_width(insn, memory_position);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    auto writer = begin_locked_block(insn);
    if (!writer) return std::nullopt;
    auto value = read_operand(insn, register_position, w);
    auto write_back = write_register(insn.op(register_position).reg, "a");
    if (!value || !write_back) return std::nullopt;
    const std::string T = width_type(w);
    writer->emit_line(T + " b = " + *value + ", a = __atomic_exchange_n(" + ma(w) + ", b, " + kSeqCst + ");");
    writer->emit_line(*write_back);
    writer->close_block();
    return writer->take();
}

std::optional<std::string> lower_xadd(const InstructionDetail& insn, FlagSet live_after) {
    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    auto a = read_operand(insn, 0, w);
    auto b = read_operand(insn, 1, w);
    auto store_sum = store_operand(insn, 0, w, "r");
    auto store_old = store_operand(insn, 1, w, "a");
    if (!a || !b || !store_sum || !store_old) return std::nullopt;

    StatementWriter writer(1);
    writer.open_block();
    // For example, xadd eax, eax with EAX = 5 gives a = b = 5 and r = 10; the old value is stored
    // first and the sum last, leaving 10.
    writer.emit_line(std::string(width_type(w)) + " a = " + *a + ", b = " + *b + ", r = " + narrow(w, "a + b") + ";");
    // With both operands the same register the sum must be the value that stays: a register destination
    // is written last.
    if (is_memory(insn, 0)) {
        writer.emit_line(*store_sum);
        writer.emit_line(*store_old);
    } else {
        writer.emit_line(*store_old);
        writer.emit_line(*store_sum);
    }
    emit_flag_lines(writer, live_after, add_flags(w, kAddCarry));
    writer.close_block();
    return writer.take();
}

// The plain form. The flag lines come before either store, so they compare the accumulator a with
// the destination's old value b. On a match the source is stored; otherwise a memory destination
// gets b written back, and the accumulator receives b.
std::optional<std::string> lower_cmpxchg(const InstructionDetail& insn, FlagSet live_after) {
    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    auto acc = read_register(accumulator(w));
    auto destination = read_operand(insn, 0, w);
    auto source = read_operand(insn, 1, w);
    if (!acc || !destination || !source) return std::nullopt;
    auto store_new = store_operand(insn, 0, w, *source);
    auto acc_write = write_register(accumulator(w), "b");
    if (!store_new || !acc_write) return std::nullopt;
    std::optional<std::string> store_back;
    if (is_memory(insn, 0)) {
        // The processor writes the destination on a mismatch too (with its own old value).
        store_back = store_operand(insn, 0, w, "b");
        if (!store_back) return std::nullopt;
    }

    const FlagItems items = subtract_flags(w, kSubCarry);
    std::string rpart;
    // r is declared only when the subtract flags reference it, which keeps an unused local out of
    // the emitted block.
    if (uses_name(live_after, items, "r")) rpart = ", r = " + narrow(w, "a - b");
    const std::string T = width_type(w);

    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line(T + " a = " + *acc + ", b = " + *destination + rpart + ";");
    emit_flag_lines(writer, live_after, items);
    writer.open_block("if (a == b)");
    writer.emit_line(*store_new);
    writer.close_block();
    writer.open_block("else");
    if (store_back) writer.emit_line(*store_back);
    writer.emit_line(*acc_write);
    writer.close_block();
    writer.close_block();
    return writer.take();
}

// The plain form: it reads the 64-bit word once, compares it with EDX:EAX, and stores either
// ECX:EBX or the value it read. eq becomes ZF.
std::optional<std::string> lower_cmpxchg8b(const InstructionDetail& insn, FlagSet live_after) {
    if (!is_memory(insn, 0)) return std::nullopt;
    auto address = fs_address(insn);
    if (!address) return std::nullopt;
    StatementWriter writer(1);
    writer.open_block();
    writer.emit_line("uint32_t ad = " + *address + ";");
    writer.emit_line("uint64_t m = M64(ad);");
    writer.emit_line("uint8_t eq = m == (((uint64_t)ctx->r[EDX] << 32) | ctx->r[EAX]);");
    writer.open_block("if (eq)");
    writer.emit_line("M64(ad) = ((uint64_t)ctx->r[ECX] << 32) | ctx->r[EBX];");
    writer.close_block();
    writer.open_block("else");
    // The processor writes the old value back on a mismatch.
    writer.emit_line("M64(ad) = m;");
    writer.emit_line("ctx->r[EAX] = (uint32_t)m;");
    writer.emit_line("ctx->r[EDX] = (uint32_t)(m >> 32);");
    writer.close_block();
    emit_flag_lines(writer, live_after, zero_flag_item("eq"));
    writer.close_block();
    return writer.take();
}

// Handles three operand forms: an immediate offset at any accepted width; register-register, with
// the offset masked to the width; and a register offset into 16- or 32-bit memory, with the
// address adjusted. The flag lines come before any store, so they read the old v.
std::optional<std::string> lower_bit_test(const InstructionDetail& insn, FlagSet live_after) {
    const Mnemonic m = insn.insn.mnemonic;
    if (m != Mnemonic::Bt && m != Mnemonic::Bts && m != Mnemonic::Btr && m != Mnemonic::Btc) return std::nullopt;
    auto width = operand_width(insn, 0);
    if (!width || !integer_width(*width)) return std::nullopt;
    const unsigned w = *width;
    const FlagItems items = bit_test_flags();
    // Bt only sets CF, so when CF is dead afterwards the result is empty text rather than nullopt.
    if (m == Mnemonic::Bt && (live_after & kFlagCF) == 0) return std::string();
    const std::string T = width_type(w);

    StatementWriter writer(1);
    writer.open_block();
    std::string v, k;
    bool adjusted = false;
    if (auto index = immediate_bit_index(insn, w)) {
        auto read = read_operand(insn, 0, w);
        if (!read) return std::nullopt;
        v = *read;
        k = *index;
    } else if (is_register(insn, 1) && is_register(insn, 0)) {
        auto read = read_operand(insn, 0, w);
        auto o = read_operand(insn, 1, w);
        if (!read || !o) return std::nullopt;
        v = *read;
        k = *o + " & " + std::to_string(w - 1) + "u";
    } else if (is_register(insn, 1) && is_memory(insn, 0) && w != 8) {
        auto o = read_operand(insn, 1, w);
        auto address = fs_address(insn);
        if (!o || !address) return std::nullopt;
        writer.emit_line(T + " o = " + *o + ";");
        writer.emit_line(adjusted_address_line(*address, w));
        v = "M" + std::to_string(w) + "(ad)";
        k = "o & " + std::to_string(w - 1) + "u";
        adjusted = true;
    } else {
        return std::nullopt;
    }
    writer.emit_line(T + " v = " + v + ";");
    writer.emit_line("unsigned k = " + k + ";");
    emit_flag_lines(writer, live_after, items);
    if (auto op = bit_op(m)) {
        const std::string value = "(" + T + ")(" + op->new_value + ")";
        // With an adjusted address, the store has to go through ad, because store_operand would
        // write the operand's unadjusted address.
        if (adjusted) {
            writer.emit_line("M" + std::to_string(w) + "(ad) = " + value + ";");
        } else {
            auto store = store_operand(insn, 0, w, value);
            if (!store) return std::nullopt;
            writer.emit_line(*store);
        }
    }
    writer.close_block();
    return writer.take();
}

// A lock prefix admits any mnemonic here, leaving lower_locked_rmw to reject what it cannot lower.
// Without the prefix, xchg counts only when one of its operands is memory.
bool is_locked_family(const InstructionDetail& insn) {
    if (insn.insn.prefixes & kPrefixLock) return true;
    switch (insn.insn.mnemonic) {
    case Mnemonic::Xadd:
    case Mnemonic::Cmpxchg:
    case Mnemonic::Cmpxchg8b:
    case Mnemonic::Bt:
    case Mnemonic::Bts:
    case Mnemonic::Btr:
    case Mnemonic::Btc: return true;
    case Mnemonic::Xchg: return is_memory(insn, 0) || is_memory(insn, 1);
    default: return false;
    }
}

std::optional<std::string> lower_locked_family(const InstructionDetail& insn, FlagSet live_after) {
    // The prefix is checked before the mnemonic, so, for example, lock xadd takes the atomic path
    // and never reaches lower_xadd.
    if (insn.insn.prefixes & kPrefixLock) return lower_locked_rmw(insn, live_after);
    switch (insn.insn.mnemonic) {
    case Mnemonic::Xadd: return lower_xadd(insn, live_after);
    case Mnemonic::Cmpxchg: return lower_cmpxchg(insn, live_after);
    case Mnemonic::Cmpxchg8b: return lower_cmpxchg8b(insn, live_after);
    case Mnemonic::Bt:
    case Mnemonic::Bts:
    case Mnemonic::Btr:
    case Mnemonic::Btc: return lower_bit_test(insn, live_after);
    case Mnemonic::Xchg: return lower_xchg_memory(insn);
    default: return std::nullopt;
    }
}

}  // namespace tarvex::lift
