/*
 * Lowers the string instructions MOVS, STOS, LODS, CMPS and SCAS in byte, word and doubleword
 * width into one C block that copies ESI, EDI, ECX and the direction step into locals, performs
 * the element operation, and writes the registers back at its end. string_form maps each mnemonic
 * to a kind and width, which select the element statement and the pointer advance. A REP or REPNE
 * prefix then chooses between a single element, a counted loop with memmove or memset fast paths,
 * or a do-while compare loop whose flags come from emit_compare_flags. 16-bit addressing, LOCK,
 * non-implicit operands and a GS source are declined.
 */
#include "lift/string.h"

namespace tarvex::lift {

namespace {

enum class StringKind { Movs, Stos, Lods, Cmps, Scas };

struct StringForm {
    StringKind kind;
    unsigned width;
};

std::optional<StringForm> string_form(Mnemonic mnemonic) {
    switch (mnemonic) {
    case Mnemonic::Movsb: return StringForm{StringKind::Movs, 8};
    case Mnemonic::Movsw: return StringForm{StringKind::Movs, 16};
    case Mnemonic::Movsd: return StringForm{StringKind::Movs, 32};
    case Mnemonic::Stosb: return StringForm{StringKind::Stos, 8};
    case Mnemonic::Stosw: return StringForm{StringKind::Stos, 16};
    case Mnemonic::Stosd: return StringForm{StringKind::Stos, 32};
    case Mnemonic::Lodsb: return StringForm{StringKind::Lods, 8};
    case Mnemonic::Lodsw: return StringForm{StringKind::Lods, 16};
    case Mnemonic::Lodsd: return StringForm{StringKind::Lods, 32};
    case Mnemonic::Cmpsb: return StringForm{StringKind::Cmps, 8};
    case Mnemonic::Cmpsw: return StringForm{StringKind::Cmps, 16};
    case Mnemonic::Cmpsd: return StringForm{StringKind::Cmps, 32};
    case Mnemonic::Scasb: return StringForm{StringKind::Scas, 8};
    case Mnemonic::Scasw: return StringForm{StringKind::Scas, 16};
    case Mnemonic::Scasd: return StringForm{StringKind::Scas, 32};
    default: return std::nullopt;
    }
}

Reg accumulator(unsigned width) { return width == 8 ? Reg::AL : width == 16 ? Reg::AX : Reg::EAX; }

// An operand the decoder shows for a string instruction must be one of its implicit ones: a register, the
// DS:ESI source or the ES:EDI destination.
bool operand_is_implicit_form(const Operand& op) {
    // Any register is accepted; a memory operand must be exactly [ESI] or [EDI], so e.g. [esi+4]
    // or [esi+ebx] declines the instruction.
    if (op.kind == OperandKind::Register) return true;
    if (op.kind != OperandKind::Memory) return false;
    if (op.mem.index != Reg::None || op.mem.disp != 0) return false;
    return op.mem.base == Reg::ESI || op.mem.base == Reg::EDI;
}

}  // namespace

// Declares r as the width-narrowed difference a - b only when a live flag item names r, then emits
// the live flag lines; the caller must already have declared a and b.
void emit_compare_flags(StatementWriter& writer, FlagSet live_after, unsigned width, const FlagItems& items) {
    if (uses_name(live_after, items, "r")) {
        writer.emit_line(std::string(width_type(width)) + " r = " + narrow(width, "a - b") + ";");
    }
    emit_flag_lines(writer, live_after, items);
}

bool is_string_family(const InstructionDetail& insn) { return string_form(insn.insn.mnemonic).has_value(); }

std::optional<std::string> lower_string_insn(const InstructionDetail& insn, FlagSet live_after) {
    auto form = string_form(insn.insn.mnemonic);
    if (!form) return std::nullopt;
    const StringKind kind = form->kind;
    const unsigned w = form->width;
    // Only 32-bit addressing is lowered; a LOCK prefix or any operand outside the implicit form
    // declines the instruction.
    if (insn.insn.address_bits != 32) return std::nullopt;
    if (insn.insn.prefixes & kPrefixLock) return std::nullopt;
    for (unsigned i = 0; i < insn.insn.operand_count && i < insn.operands.size(); ++i) {
        if (!operand_is_implicit_form(insn.op(i))) return std::nullopt;
    }
    const bool reads_source = kind == StringKind::Movs || kind == StringKind::Lods || kind == StringKind::Cmps;
    const bool uses_destination = kind != StringKind::Lods;
    const bool compares = kind == StringKind::Cmps || kind == StringKind::Scas;

    // Only the source honours a segment override; ES:EDI cannot be overridden.
    std::string source = "s";
    // GS on the source is declined; FS adds ctx->fs_base to the address read, while s itself still
    // advances from the raw ESI. Any other override leaves the source as s.
    const Reg segment = insn.insn.segment_override;
    if (reads_source) {
        if (segment == Reg::GS) return std::nullopt;
        if (segment == Reg::FS) source = "(uint32_t)(ctx->fs_base + s)";
    }

    const std::string T = width_type(w);
    const std::string M = "M" + std::to_string(w);
    const std::string size = std::to_string(w / 8);
    // The step added to each pointer, in 32-bit two's complement: 0xfffffffc is -4, so with DF set
    // t = 0x1000 advances to 0xffc through unsigned wraparound.
    const char* negative_step = w == 8 ? "0xffffffff" : w == 16 ? "0xfffffffe" : "0xfffffffc";
    std::optional<std::string> acc_read;
    // STOS and SCAS read the accumulator; STOS copies it once into v before any loop.
    if (kind == StringKind::Stos || kind == StringKind::Scas) {
        acc_read = read_register(accumulator(w));
        if (!acc_read) return std::nullopt;
    }
    std::string op, advance;
    switch (kind) {
    case StringKind::Movs:
        op = M + "(t) = " + M + "(" + source + ");";
        advance = "s += d; t += d;";
        break;
    case StringKind::Stos:
        op = M + "(t) = v;";
        advance = "t += d;";
        break;
    case StringKind::Lods: {
        auto write = write_register(accumulator(w), M + "(" + source + ")");
        if (!write) return std::nullopt;
        op = *write;
        advance = "s += d;";
        break;
    }
    case StringKind::Cmps:
        op = "a = " + M + "(" + source + "); b = " + M + "(t);";
        advance = "s += d; t += d;";
        break;
    case StringKind::Scas:
        op = "b = " + M + "(t);";
        advance = "t += d;";
        break;
    }

    // REP and REPNE both count with ECX; for MOVS, STOS and LODS they act alike, and only the
    // compare loop reads repne to pick its stop condition.
    const bool repeated = (insn.insn.prefixes & (kPrefixRep | kPrefixRepne)) != 0;
    const bool repne = (insn.insn.prefixes & kPrefixRepne) != 0;
    const FlagItems items = subtract_flags(w, kSubCarry);

    StatementWriter writer(1);
    writer.open_block();
    std::string decls;
    // n is declared only under a repeat prefix, the only case that emits a loop over it.
    if (repeated) decls += "n = ctx->r[ECX], ";
    decls += std::string("d = ctx->df ? ") + negative_step + "u : " + size + "u";
    if (reads_source) decls += ", s = ctx->r[ESI]";
    if (uses_destination) decls += ", t = ctx->r[EDI]";
    writer.emit_line("uint32_t " + decls + ";");
    if (kind == StringKind::Stos) writer.emit_line(T + " v = " + *acc_read + ";");

    auto element_loop = [&]() {
        writer.open_block("for (; n; n--)");
        writer.emit_line(op);
        writer.emit_line(advance);
        writer.close_block();
    };

    if (repeated && kind == StringKind::Movs) {
        // len is computed in 64 bits so ECX times the element size cannot overflow: ECX 0x40000000
        // with dwords gives 0x100000000.
        writer.emit_line("uint64_t len = (uint64_t)n * " + size + "u;");
        writer.emit_line("uint32_t from = " + source + ";");
        // One memmove copies the same bytes as the forward element loop unless the destination starts
        // inside the source range (the loop then repeats the leading elements); neither range may wrap
        // around the end of the guest address space.
        writer.open_block("if (!ctx->df && from + len <= 0x100000000ull && t + len <= 0x100000000ull && "
                          "(uint32_t)(t - from) >= len)");
        // When the fast path runs, n becomes 0 so the element loop that follows does nothing;
        // otherwise the loop copies every element. With from 0x1000, t 0x1004 and ECX 4 dwords,
        // len is 16 and t - from is 4, so the loop runs.
        writer.emit_line("memmove(zr4_mem + t, zr4_mem + from, (size_t)len);");
        writer.emit_line("s += (uint32_t)len;");
        writer.emit_line("t += (uint32_t)len;");
        writer.emit_line("n = 0;");
        writer.close_block();
        element_loop();
    } else if (repeated && kind == StringKind::Stos) {
        writer.emit_line("uint64_t len = (uint64_t)n * " + size + "u;");
        // memset stores one byte value: only an element whose bytes are all equal can use it.
        std::string same_bytes;
        if (w == 16) same_bytes = " && v == (uint16_t)((uint8_t)v * 0x101u)";
        if (w == 32) same_bytes = " && v == (uint8_t)v * 0x01010101u";
        // A 16-bit v of 0x4141 passes the same-byte test, while 0x1234 fails it because it is
        // compared with 0x3434; 8-bit elements always qualify.
        writer.open_block("if (!ctx->df && t + len <= 0x100000000ull" + same_bytes + ")");
        writer.emit_line("memset(zr4_mem + t, (uint8_t)v, (size_t)len);");
        writer.emit_line("t += (uint32_t)len;");
        writer.emit_line("n = 0;");
        writer.close_block();
        element_loop();
    } else if (repeated && kind == StringKind::Lods) {
        // Repeated LODS has no fast path; the accumulator ends with the last element read.
        element_loop();
    } else if (repeated && compares) {
        // For SCAS, a holds the accumulator throughout and only b is reloaded. The if (n) guard
        // means ECX 0 reads no memory and emits no flags; otherwise the flags come from the last
        // pair compared, after the loop stops on n reaching 0 or on the REPE/REPNE condition.
        writer.emit_line(T + " a = " + (kind == StringKind::Cmps ? std::string("0") : *acc_read) + ", b = 0;");
        writer.open_block("if (n)");
        writer.open_block("do");
        writer.emit_line(op);
        writer.emit_line(advance + " n--;");
        writer.close_block_with(repne ? "while (n && a != b);" : "while (n && a == b);");
        emit_compare_flags(writer, live_after, w, items);
        writer.close_block();
    } else if (compares) {
        // A compare whose flags nobody reads only moves the pointers; it reads no memory.
        if (any_live(live_after, items)) {
            const std::string first = kind == StringKind::Cmps ? M + "(" + source + ")" : *acc_read;
            writer.emit_line(T + " a = " + first + ", b = " + M + "(t);");
            emit_compare_flags(writer, live_after, w, items);
        }
        writer.emit_line(advance);
    } else {
        writer.emit_line(op);
        writer.emit_line(advance);
    }

    if (reads_source) writer.emit_line("ctx->r[ESI] = s;");
    if (uses_destination) writer.emit_line("ctx->r[EDI] = t;");
    // A compare loop may stop early, so ECX gets the remaining n; the other repeated forms always
    // finish with the count at zero.
    if (repeated) writer.emit_line(compares ? "ctx->r[ECX] = n;" : "ctx->r[ECX] = 0;");
    writer.close_block();
    return writer.take();
}

}  // namespace tarvex::lift
