/*
 * Turns one decoded SSE instruction into C statement text for the guest, or declines it with
 * nothing. lower_sse_insn checks the mnemonic against is_sse_family, handles the forms with no XMM
 * destination (prefetch and fence, MXCSR load and store, moves, conversions, MOVMSKPS) on their
 * own paths, and then requires an XMM destination for the rest. Each path collects its statements
 * in an Emitted, whose prelude gets the memory address and any alignment check from add_address
 * when a memory operand is first touched. Emitted::text then prints one bare statement or a brace
 * block. An operand of an unexpected kind or width makes the whole instruction return nothing
 * rather than partial text.
 */
#include "lift/sse.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "lift/flags.h"
#include "lift/operand.h"

namespace tarvex::lift {

namespace {

using Text = std::optional<std::string>;

// The register's offset from XMM0 in the Reg enumeration, used as the index into ctx->xmm; nothing
// for memory, immediates and every other register class.
std::optional<int> xmm_number(const Operand& op) {
    if (op.kind != OperandKind::Register || reg_class(op.reg) != RegClass::Xmm) return std::nullopt;
    return static_cast<int>(op.reg) - static_cast<int>(Reg::XMM0);
}

// Same as xmm_number for the MMX file, counted from MM0.
std::optional<int> mmx_number(const Operand& op) {
    if (op.kind != OperandKind::Register || reg_class(op.reg) != RegClass::Mmx) return std::nullopt;
    return static_cast<int>(op.reg) - static_cast<int>(Reg::MM0);
}

// The instruction address as a C unsigned literal with eight hex digits, e.g. address 0x401a2c
// gives "0x00401a2cu"; those 11 characters and the terminator fit the 16-byte buffer.
std::string pc_text(const InstructionDetail& insn) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08xu", insn.insn.address);
    return buffer;
}

// One instruction's text: prelude lines (the memory address and its alignment check) and statement lines.
struct Emitted {
    // Lines that must come before the statements, such as the declaration of a and the alignment
    // check; text() prints them first.
    std::vector<std::string> prelude;
    std::vector<std::string> lines;
    // Forces the brace block even for a single statement; set by paths whose lines declare locals
    // (x, y, s, w) that need their own scope.
    bool block = false;
    // Set once add_address has declared a, so a second memory access in the same instruction
    // reuses it instead of declaring it twice.
    bool has_address = false;

    // A lone statement with no prelude prints on one line at two spaces; anything else becomes a
    // block at two spaces with its lines at four, prelude first, so a is declared before any
    // statement uses it.
    std::string text() const {
        if (!block && prelude.empty() && lines.size() == 1) return "  " + lines[0] + "\n";
        std::string out = "  {\n";
        for (const auto& line : prelude) out += "    " + line + "\n";
        for (const auto& line : lines) out += "    " + line + "\n";
        return out + "  }\n";
    }
};

// How source_text reads operand 1: Packed and LaneCopy take a full 128-bit value (LaneCopy as the
// raw register element or zr4_ldx, for per-lane access), Scalar32 one 32-bit element, Bits64 a
// 64-bit value.
enum class SourceKind { Packed, Scalar32, Bits64, LaneCopy };

// The first memory access of the instruction adds "uint32_t a = {ADDR};"; an aligned 16-byte access also
// adds the alignment check.
bool add_address(const InstructionDetail& insn, Emitted& e, bool aligned) {
    // The address is declared only on the first call; when fs_address gives nothing this returns
    // false, and every caller then declines the instruction.
    if (!e.has_address) {
        const Text address = fs_address(insn);
        if (!address) return false;
        e.prelude.push_back("uint32_t a = " + *address + ";");
        e.has_address = true;
    }
    // The alignment check is added on each aligned call, always after the declaration of a, and
    // receives the instruction address.
    if (aligned) e.prelude.push_back("zr4_sse_align16(ctx, " + pc_text(insn) + ", a);");
    return true;
}

// {SRC} of operand `position` by access kind.
Text source_text(const InstructionDetail& insn, unsigned position, SourceKind kind, Emitted& e) {
    const Operand& op = insn.op(position);
    // An XMM source needs no prelude: LaneCopy names the register array element directly, the
    // other kinds load it with zr4_xmm_ld.
    if (const auto s = xmm_number(op)) {
        const std::string n = std::to_string(*s);
        return kind == SourceKind::LaneCopy ? "ctx->xmm[" + n + "]" : "zr4_xmm_ld(ctx, " + n + ")";
    }
    // Besides XMM, only memory is accepted, and each kind demands its exact operand width, so a
    // 64-bit memory operand for a Scalar32 read yields nothing. Only the 128-bit kinds request the
    // 16-byte alignment check.
    if (op.kind != OperandKind::Memory) return std::nullopt;
    switch (kind) {
    case SourceKind::Packed:
        if (op.bits != 128 || !add_address(insn, e, true)) return std::nullopt;
        return std::string("zr4_ld128(a)");
    case SourceKind::LaneCopy:
        if (op.bits != 128 || !add_address(insn, e, true)) return std::nullopt;
        return std::string("zr4_ldx(a)");
    case SourceKind::Scalar32:
        if (op.bits != 32 || !add_address(insn, e, false)) return std::nullopt;
        return std::string("zr4_ld32ps(a)");
    case SourceKind::Bits64:
        if (op.bits != 64 || !add_address(insn, e, false)) return std::nullopt;
        return std::string("zr4_ld64ps(a)");
    }
    return std::nullopt;
}

// Lower-cased mnemonic name that completes the zr4_sse_ routine names, e.g. Mnemonic::Addps leads
// to zr4_sse_addps.
std::string lower_name(Mnemonic m) {
    std::string name = mnemonic_name(m);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// The arithmetic mnemonics lowered through one two-operand zr4_sse_ call, with how each reads its
// source: packed forms take 128 bits, scalar forms one 32-bit element.
std::optional<SourceKind> arithmetic_kind(Mnemonic m) {
    switch (m) {
    case Mnemonic::Addps: case Mnemonic::Subps: case Mnemonic::Mulps: case Mnemonic::Divps:
    case Mnemonic::Minps: case Mnemonic::Maxps: case Mnemonic::Sqrtps: case Mnemonic::Rcpps:
    case Mnemonic::Rsqrtps: return SourceKind::Packed;
    case Mnemonic::Addss: case Mnemonic::Subss: case Mnemonic::Mulss: case Mnemonic::Divss:
    case Mnemonic::Minss: case Mnemonic::Maxss: case Mnemonic::Sqrtss: case Mnemonic::Rcpss:
    case Mnemonic::Rsqrtss: return SourceKind::Scalar32;
    default: return std::nullopt;
    }
}

bool is_logic(Mnemonic m) {
    return m == Mnemonic::Andps || m == Mnemonic::Andnps || m == Mnemonic::Orps || m == Mnemonic::Xorps;
}

// Lowers the plain moves between XMM registers and memory. MOVAPS and MOVNTPS ask for the
// alignment check, MOVUPS does not; MOVNTPS is lowered only as a store to memory, and its register
// and load forms are declined.
Text lower_moves(const InstructionDetail& insn, Mnemonic m) {
    if (insn.insn.operand_count != 2) return std::nullopt;
    const Operand& op0 = insn.op(0);
    const Operand& op1 = insn.op(1);
    const auto d = xmm_number(op0);
    const auto s = xmm_number(op1);
    Emitted e;
    const bool aligned = m == Mnemonic::Movaps || m == Mnemonic::Movntps;
    if (m == Mnemonic::Movaps || m == Mnemonic::Movntps || m == Mnemonic::Movups) {
        if (d && s) {
            if (m == Mnemonic::Movntps) return std::nullopt;
            e.lines.push_back("zr4_xmm_st(ctx, " + std::to_string(*d) + ", zr4_xmm_ld(ctx, " + std::to_string(*s) + "));");
        } else if (d && op1.kind == OperandKind::Memory && op1.bits == 128) {
            if (m == Mnemonic::Movntps || !add_address(insn, e, aligned)) return std::nullopt;
            e.lines.push_back("zr4_xmm_st(ctx, " + std::to_string(*d) + ", zr4_ldx(a));");
        } else if (s && op0.kind == OperandKind::Memory && op0.bits == 128) {
            if (!add_address(insn, e, aligned)) return std::nullopt;
            e.lines.push_back("zr4_stx(a, ctx->xmm[" + std::to_string(*s) + "]);");
        } else {
            return std::nullopt;
        }
        return e.text();
    }
    if (m == Mnemonic::Movss) {
        // Between registers MOVSS hands both full register values to zr4_sse_movss and stores its
        // result; the load form instead builds the register from the 32-bit value alone with
        // zr4_xmm_of_u32.
        if (d && s) {
            const std::string dn = std::to_string(*d);
            e.lines.push_back("zr4_xmm_st(ctx, " + dn + ", zr4_sse_movss(zr4_xmm_ld(ctx, " + dn + "), zr4_xmm_ld(ctx, " +
                              std::to_string(*s) + ")));");
        } else if (d && op1.kind == OperandKind::Memory && op1.bits == 32) {
            if (!add_address(insn, e, false)) return std::nullopt;
            e.lines = {"uint32_t v = M32(a);", "zr4_xmm_st(ctx, " + std::to_string(*d) + ", zr4_xmm_of_u32(v));"};
        } else if (s && op0.kind == OperandKind::Memory && op0.bits == 32) {
            if (!add_address(insn, e, false)) return std::nullopt;
            // The store form writes only lane 0 of the source register.
            e.lines.push_back("M32(a) = ctx->xmm[" + std::to_string(*s) + "].u[0];");
        } else {
            return std::nullopt;
        }
        return e.text();
    }
    // MOVLPS (low quadword) and MOVHPS (high quadword) move between a register and memory only.
    const std::string q = m == Mnemonic::Movhps ? "1" : "0";
    // q selects the quadword, 1 for MOVHPS and 0 for MOVLPS, leaving the register's other quadword
    // as it was. A register-to-register form falls to the final else and is declined.
    if (d && op1.kind == OperandKind::Memory && op1.bits == 64) {
        if (!add_address(insn, e, false)) return std::nullopt;
        e.lines.push_back("ctx->xmm[" + std::to_string(*d) + "].q[" + q + "] = M64(a);");
    } else if (s && op0.kind == OperandKind::Memory && op0.bits == 64) {
        if (!add_address(insn, e, false)) return std::nullopt;
        e.lines.push_back("M64(a) = ctx->xmm[" + std::to_string(*s) + "].q[" + q + "];");
    } else {
        return std::nullopt;
    }
    return e.text();
}

// Lowers UNPCKLPS, UNPCKHPS and SHUFPS as four lane assignments, each taken from x (the old
// destination) or y (the source). Both are copied into locals first because the destination may
// also be the source, and assigning lanes in place would then read lanes already overwritten.
Text lower_shuffle(const InstructionDetail& insn, Mnemonic m, int d) {
    Emitted e;
    e.block = true;
    // The source is read as LaneCopy, so a memory source must be 128 bits and gets the alignment
    // check.
    const Text src = source_text(insn, 1, SourceKind::LaneCopy, e);
    if (!src) return std::nullopt;
    struct Lane {
        char from;
        unsigned lane;
    };
    Lane lanes[4];
    // UNPCKLPS interleaves the low two lanes as x0 y0 x1 y1; UNPCKHPS does the same with lanes 2
    // and 3.
    if (m == Mnemonic::Unpcklps) {
        lanes[0] = {'x', 0}; lanes[1] = {'y', 0}; lanes[2] = {'x', 1}; lanes[3] = {'y', 1};
    } else if (m == Mnemonic::Unpckhps) {
        lanes[0] = {'x', 2}; lanes[1] = {'y', 2}; lanes[2] = {'x', 3}; lanes[3] = {'y', 3};
    } else {
        // SHUFPS needs its immediate as a third operand; each two-bit field picks a lane, the low
        // two result lanes from x and the high two from y. For imm 0x1B the fields are 3, 2, 1, 0,
        // giving x3 x2 y1 y0. Masking to 8 bits keeps imm >> 6 within 0..3.
        if (insn.insn.operand_count != 3 || insn.op(2).kind != OperandKind::Immediate) return std::nullopt;
        const unsigned imm = insn.op(2).imm & 0xFFu;
        lanes[0] = {'x', imm & 3}; lanes[1] = {'x', (imm >> 2) & 3}; lanes[2] = {'y', (imm >> 4) & 3};
        lanes[3] = {'y', imm >> 6};
    }
    const std::string reg = "ctx->xmm[" + std::to_string(d) + "]";
    e.lines.push_back("zr4_xmm x = " + reg + ", y = " + *src + ";");
    for (unsigned i = 0; i < 4; ++i) {
        e.lines.push_back(reg + ".u[" + std::to_string(i) + "] = " + std::string(1, lanes[i].from) + ".u[" +
                          std::to_string(lanes[i].lane) + "];");
    }
    return e.text();
}

// Lowers the conversions between XMM and MMX registers, general registers or memory; each mnemonic
// accepts its own operand forms and declines the rest.
Text lower_conversion(const InstructionDetail& insn, Mnemonic m) {
    if (insn.insn.operand_count != 2) return std::nullopt;
    const Operand& op0 = insn.op(0);
    const Operand& op1 = insn.op(1);
    const std::string op = lower_name(m);
    Emitted e;
    if (m == Mnemonic::Cvtpi2ps) {
        const auto d = xmm_number(op0);
        if (!d) return std::nullopt;
        const std::string dn = std::to_string(*d);
        e.block = true;
        // With an MMX source, zr4_mmx_enter is emitted before zr4_mm_get reads the register; the
        // 64-bit memory form emits no zr4_mmx_enter.
        if (const auto mm = mmx_number(op1)) {
            e.lines.push_back("zr4_mmx_enter(ctx);");
            e.lines.push_back("zr4_xmm_st(ctx, " + dn + ", zr4_sse_cvtpi2ps(zr4_xmm_ld(ctx, " + dn +
                              "), zr4_mm_get(ctx, " + std::to_string(*mm) + ")));");
        } else if (op1.kind == OperandKind::Memory && op1.bits == 64) {
            if (!add_address(insn, e, false)) return std::nullopt;
            e.lines.push_back("zr4_xmm_st(ctx, " + dn + ", zr4_sse_cvtpi2ps(zr4_xmm_ld(ctx, " + dn + "), M64(a)));");
        } else {
            return std::nullopt;
        }
        return e.text();
    }
    if (m == Mnemonic::Cvtps2pi || m == Mnemonic::Cvttps2pi) {
        const auto mm = mmx_number(op0);
        if (!mm) return std::nullopt;
        e.block = true;
        // CVTPS2PI and CVTTPS2PI read 64 bits of an XMM register or of memory through Bits64 and
        // emit zr4_mmx_enter ahead of writing the MMX destination; the two differ only in the
        // routine name.
        const Text src = source_text(insn, 1, SourceKind::Bits64, e);
        if (!src) return std::nullopt;
        e.lines.push_back("zr4_mmx_enter(ctx);");
        e.lines.push_back("zr4_mm_set(ctx, " + std::to_string(*mm) + ", zr4_sse_" + op + "(" + *src + "));");
        return e.text();
    }
    if (m == Mnemonic::Cvtsi2ss) {
        const auto d = xmm_number(op0);
        if (!d) return std::nullopt;
        // The integer source may be a 32-bit register or memory through read_operand, which
        // supplies its own addressing; the int32_t cast makes the conversion signed. The result is
        // returned as one line without an Emitted.
        const Text r32 = read_operand(insn, 1, 32);
        if (!r32) return std::nullopt;
        const std::string dn = std::to_string(*d);
        return "  zr4_xmm_st(ctx, " + dn + ", zr4_sse_cvtsi2ss(zr4_xmm_ld(ctx, " + dn + "), (int32_t)" + *r32 + "));\n";
    }
    // CVTSS2SI and CVTTSS2SI write a 32-bit general register.
    if (op0.kind != OperandKind::Register || reg_class(op0.reg) != RegClass::Gpr32) return std::nullopt;
    // Scalar32 limits the source to an XMM register or 32-bit memory; the routine's result is cast
    // to uint32_t for write_register.
    const Text src = source_text(insn, 1, SourceKind::Scalar32, e);
    if (!src) return std::nullopt;
    const Text write = write_register(op0.reg, "(uint32_t)zr4_sse_" + op + "(" + *src + ")");
    if (!write) return std::nullopt;
    e.lines.push_back(*write);
    return e.text();
}

}  // namespace

// The first check in lower_sse_insn: a mnemonic outside this list is declined before any operand
// is examined.
bool is_sse_family(Mnemonic m) {
    switch (m) {
    case Mnemonic::Addps: case Mnemonic::Addss: case Mnemonic::Andnps: case Mnemonic::Andps:
    case Mnemonic::Cmpps: case Mnemonic::Cmpss: case Mnemonic::Comiss: case Mnemonic::Cvtpi2ps:
    case Mnemonic::Cvtps2pi: case Mnemonic::Cvtsi2ss: case Mnemonic::Cvtss2si: case Mnemonic::Cvttps2pi:
    case Mnemonic::Cvttss2si: case Mnemonic::Divps: case Mnemonic::Divss: case Mnemonic::Ldmxcsr:
    case Mnemonic::Maxps: case Mnemonic::Maxss: case Mnemonic::Minps: case Mnemonic::Minss:
    case Mnemonic::Movaps: case Mnemonic::Movhlps: case Mnemonic::Movhps: case Mnemonic::Movlhps:
    case Mnemonic::Movlps: case Mnemonic::Movmskps: case Mnemonic::Movntps: case Mnemonic::Movss:
    case Mnemonic::Movups: case Mnemonic::Mulps: case Mnemonic::Mulss: case Mnemonic::Orps:
    case Mnemonic::Rcpps: case Mnemonic::Rcpss: case Mnemonic::Rsqrtps: case Mnemonic::Rsqrtss:
    case Mnemonic::Shufps: case Mnemonic::Sqrtps: case Mnemonic::Sqrtss: case Mnemonic::Stmxcsr:
    case Mnemonic::Subps: case Mnemonic::Subss: case Mnemonic::Ucomiss: case Mnemonic::Unpckhps:
    case Mnemonic::Unpcklps: case Mnemonic::Xorps: case Mnemonic::Sfence: case Mnemonic::Prefetchnta:
    case Mnemonic::Prefetcht0: case Mnemonic::Prefetcht1: case Mnemonic::Prefetcht2: return true;
    default: return false;
    }
}

std::optional<std::string> lower_sse_insn(const InstructionDetail& insn, FlagSet live_after) {
    const Mnemonic m = insn.insn.mnemonic;
    if (!is_sse_family(m)) return std::nullopt;
    switch (m) {
    case Mnemonic::Sfence: case Mnemonic::Prefetchnta: case Mnemonic::Prefetcht0: case Mnemonic::Prefetcht1:
    // SFENCE and the prefetch hints give the empty text: the instruction is accepted but adds no
    // statement.
    case Mnemonic::Prefetcht2: return std::string();
    case Mnemonic::Ldmxcsr: case Mnemonic::Stmxcsr: {
        if (insn.insn.operand_count < 1 || insn.op(0).kind != OperandKind::Memory || insn.op(0).bits != 32)
            return std::nullopt;
        // LDMXCSR and STMXCSR need a 32-bit memory operand and use its address inline rather than
        // through Emitted; only LDMXCSR passes the instruction address to its routine.
        const Text address = fs_address(insn);
        if (!address) return std::nullopt;
        if (m == Mnemonic::Ldmxcsr) return "  zr4_sse_ldmxcsr(ctx, " + pc_text(insn) + ", M32(" + *address + "));\n";
        return "  M32(" + *address + ") = zr4_sse_stmxcsr();\n";
    }
    case Mnemonic::Movaps: case Mnemonic::Movntps: case Mnemonic::Movups: case Mnemonic::Movss:
    case Mnemonic::Movlps: case Mnemonic::Movhps: return lower_moves(insn, m);
    case Mnemonic::Cvtpi2ps: case Mnemonic::Cvtps2pi: case Mnemonic::Cvttps2pi: case Mnemonic::Cvtsi2ss:
    case Mnemonic::Cvtss2si: case Mnemonic::Cvttss2si: return lower_conversion(insn, m);
    case Mnemonic::Movmskps: {
        if (insn.insn.operand_count != 2) return std::nullopt;
        const Operand& op0 = insn.op(0);
        const auto s = xmm_number(insn.op(1));
        if (!s || op0.kind != OperandKind::Register || reg_class(op0.reg) != RegClass::Gpr32) return std::nullopt;
        // MOVMSKPS gathers the sign bit of each 32-bit lane into bits 0..3 of a 32-bit register,
        // higher bits zero; lanes with sign bits 1, 0, 1, 0 give 5. Shift binds tighter than |, so
        // each term is shifted before being combined.
        const std::string r = "ctx->xmm[" + std::to_string(*s) + "]";
        const Text write = write_register(op0.reg, "(" + r + ".u[0] >> 31) | (" + r + ".u[1] >> 31) << 1 | (" + r +
                                                       ".u[2] >> 31) << 2 | (" + r + ".u[3] >> 31) << 3");
        if (!write) return std::nullopt;
        return "  " + *write + "\n";
    }
    default: break;
    }

    // Every remaining form has an XMM destination.
    if (insn.insn.operand_count < 2) return std::nullopt;
    const auto d = xmm_number(insn.op(0));
    if (!d) return std::nullopt;
    const std::string dn = std::to_string(*d);
    Emitted e;

    // MOVHLPS copies the source's high quadword into the destination's low one, MOVLHPS the
    // source's low quadword into the destination's high one; the other destination half is
    // untouched and both operands must be XMM registers.
    if (m == Mnemonic::Movhlps || m == Mnemonic::Movlhps) {
        const auto s = xmm_number(insn.op(1));
        if (!s) return std::nullopt;
        const std::string sn = std::to_string(*s);
        if (m == Mnemonic::Movhlps) return "  ctx->xmm[" + dn + "].q[0] = ctx->xmm[" + sn + "].q[1];\n";
        return "  ctx->xmm[" + dn + "].q[1] = ctx->xmm[" + sn + "].q[0];\n";
    }
    // Arithmetic passes the current destination value and the source to zr4_sse_<name> and stores
    // the result; ADDSS xmm1 with a memory source yields a prelude declaring a and then
    // zr4_xmm_st(ctx, 1, zr4_sse_addss(zr4_xmm_ld(ctx, 1), zr4_ld32ps(a))).
    if (const auto kind = arithmetic_kind(m)) {
        const Text src = source_text(insn, 1, *kind, e);
        if (!src) return std::nullopt;
        e.lines.push_back("zr4_xmm_st(ctx, " + dn + ", zr4_sse_" + lower_name(m) + "(zr4_xmm_ld(ctx, " + dn + "), " +
                          *src + "));");
        return e.text();
    }
    if (m == Mnemonic::Cmpps || m == Mnemonic::Cmpss) {
        // Only the low three bits of the predicate immediate are passed, so immediate 0x0A becomes
        // predicate 2.
        if (insn.insn.operand_count != 3 || insn.op(2).kind != OperandKind::Immediate) return std::nullopt;
        const Text src =
            source_text(insn, 1, m == Mnemonic::Cmpps ? SourceKind::Packed : SourceKind::Scalar32, e);
        if (!src) return std::nullopt;
        e.lines.push_back("zr4_xmm_st(ctx, " + dn + ", zr4_sse_" + lower_name(m) + "(zr4_xmm_ld(ctx, " + dn + "), " +
                          *src + ", " + std::to_string(insn.op(2).imm & 7u) + "));");
        return e.text();
    }
    if (m == Mnemonic::Comiss || m == Mnemonic::Ucomiss) {
        e.block = true;
        const Text src = source_text(insn, 1, SourceKind::Scalar32, e);
        if (!src) return std::nullopt;
        // The compare result w carries the flags at their EFLAGS bit positions: bit 0 for CF, bit
        // 2 for PF, bit 6 for ZF, while OF, SF and AF are set to 0. emit_flag_lines writes only
        // the live flags, and when none of those reads w the (void)w line keeps the declaration
        // from going unused. The writer starts at indent 0 and its text is split back into lines
        // so Emitted can indent them inside its block.
        StatementWriter w(0);
        w.emit_line("uint32_t w = zr4_sse_" + lower_name(m) + "(zr4_xmm_ld(ctx, " + dn + "), " + *src + ");");
        const FlagItems items{{kFlagCF, "w & 1"}, {kFlagPF, "(w >> 2) & 1"}, {kFlagZF, "(w >> 6) & 1"},
                              {kFlagOF, "0"},     {kFlagSF, "0"},          {kFlagAF, "0"}};
        emit_flag_lines(w, live_after, items);
        if (!uses_name(live_after, items, "w")) w.emit_line("(void)w;");
        std::string text = w.take();
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            e.lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return e.text();
    }
    if (is_logic(m)) {
        e.block = true;
        // Logic operations copy the LaneCopy source into the local s before the call; a memory
        // source must be 128 bits and aligned.
        const Text src = source_text(insn, 1, SourceKind::LaneCopy, e);
        if (!src) return std::nullopt;
        e.lines.push_back("zr4_xmm s = " + *src + ";");
        e.lines.push_back("zr4_xmm_st(ctx, " + dn + ", zr4_sse_" + lower_name(m) + "(zr4_xmm_ld(ctx, " + dn + "), s));");
        return e.text();
    }
    // The shuffles receive the destination number already checked above.
    if (m == Mnemonic::Unpcklps || m == Mnemonic::Unpckhps || m == Mnemonic::Shufps) return lower_shuffle(insn, m, *d);
    return std::nullopt;
}

}  // namespace tarvex::lift
