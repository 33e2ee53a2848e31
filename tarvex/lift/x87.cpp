#include "lift/x87.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <vector>

#include "discover/program.h"
#include "lift/flags.h"
#include "lift/mmx.h"
#include "lift/operand.h"

namespace tarvex::lift {

namespace {

using Text = std::optional<std::string>;

const std::string kPop = "  zr4_x87_pop(ctx);\n";

std::string st(int i) { return "ZR4_ST(ctx, " + std::to_string(i) + ")"; }

// The visible operands sorted by what the x87 lowerings need: the ST(i) indices in operand order, the
// memory operand, and whether anything else (a general or other register) appears.
struct X87Operands {
    std::vector<int> st;
    const Operand* memory = nullptr;
    std::vector<Reg> other_registers;
    bool unusable = false;  // an operand kind no x87 instruction takes
};

X87Operands x87_operands(const InstructionDetail& insn) {
    X87Operands out;
    for (unsigned i = 0; i < insn.insn.operand_count; ++i) {
        const Operand& op = insn.op(i);
        if (op.kind == OperandKind::Register) {
            if (reg_class(op.reg) == RegClass::X87) {
                out.st.push_back(static_cast<int>(op.reg) - static_cast<int>(Reg::ST0));
            } else {
                out.other_registers.push_back(op.reg);
            }
        } else if (op.kind == OperandKind::Memory) {
            if (out.memory) out.unusable = true;
            out.memory = &op;
        } else {
            out.unusable = true;
        }
    }
    return out;
}

// The operation text E(A, B) of the arithmetic family.
enum class Arith { Add, Sub, Subr, Mul, Div, Divr };

// The host runs the same instruction, so C1 (rounded up) comes from its status word; when the next x87
// instruction replaces C1 before anything can read it, the value alone does. Either way it is the host
// instruction itself: a C operator lets the compiler fold what it knows of the operands (gcc turns x - x
// into +0.0 whatever the rounding control) and move the operation across a control-word load.
std::string arith_text(Arith op, const std::string& a, const std::string& b, bool keep_c1) {
    const char* name = "";
    switch (op) {
    case Arith::Add: name = "zr4_x87_fadd"; break;
    case Arith::Sub: name = "zr4_x87_fsub"; break;
    case Arith::Subr: name = "zr4_x87_fsubr"; break;
    case Arith::Mul: name = "zr4_x87_fmul"; break;
    case Arith::Div: name = "zr4_x87_fdiv"; break;
    case Arith::Divr: name = "zr4_x87_fdivr"; break;
    }
    if (!keep_c1) return std::string(name) + "_v(" + a + ", " + b + ")";
    return std::string(name) + "(ctx, " + a + ", " + b + ")";
}

const char* arith_name(Arith op) {
    switch (op) {
    case Arith::Add: return "fadd";
    case Arith::Sub: return "fsub";
    case Arith::Subr: return "fsubr";
    case Arith::Mul: return "fmul";
    case Arith::Div: return "fdiv";
    case Arith::Divr: return "fdivr";
    }
    return "";
}

struct ArithForm {
    Arith op;
    bool pops;
    bool integer;
};

std::optional<ArithForm> arith_form(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fadd: return ArithForm{Arith::Add, false, false};
    case Mnemonic::Faddp: return ArithForm{Arith::Add, true, false};
    case Mnemonic::Fiadd: return ArithForm{Arith::Add, false, true};
    case Mnemonic::Fsub: return ArithForm{Arith::Sub, false, false};
    case Mnemonic::Fsubp: return ArithForm{Arith::Sub, true, false};
    case Mnemonic::Fisub: return ArithForm{Arith::Sub, false, true};
    case Mnemonic::Fsubr: return ArithForm{Arith::Subr, false, false};
    case Mnemonic::Fsubrp: return ArithForm{Arith::Subr, true, false};
    case Mnemonic::Fisubr: return ArithForm{Arith::Subr, false, true};
    case Mnemonic::Fmul: return ArithForm{Arith::Mul, false, false};
    case Mnemonic::Fmulp: return ArithForm{Arith::Mul, true, false};
    case Mnemonic::Fimul: return ArithForm{Arith::Mul, false, true};
    case Mnemonic::Fdiv: return ArithForm{Arith::Div, false, false};
    case Mnemonic::Fdivp: return ArithForm{Arith::Div, true, false};
    case Mnemonic::Fidiv: return ArithForm{Arith::Div, false, true};
    case Mnemonic::Fdivr: return ArithForm{Arith::Divr, false, false};
    case Mnemonic::Fdivrp: return ArithForm{Arith::Divr, true, false};
    case Mnemonic::Fidivr: return ArithForm{Arith::Divr, false, true};
    default: return std::nullopt;
    }
}

// The load text of a memory operand: integer or real by the instruction, width by the access size.
Text load_text(const Operand& memory, bool integer, const std::string& address) {
    if (integer) {
        switch (memory.bits) {
        case 16: return "(long double)(int16_t)M16(" + address + ")";
        case 32: return "(long double)(int32_t)M32(" + address + ")";
        case 64: return "(long double)(int64_t)M64(" + address + ")";
        default: return std::nullopt;
        }
    }
    switch (memory.bits) {
    case 32: return "(long double)MF32(" + address + ")";
    case 64: return "(long double)MF64(" + address + ")";
    case 80: return "zr4_ld80(" + address + ")";
    default: return std::nullopt;
    }
}

std::string push_line(const std::string& value) {
    return "  if (zr4_x87_push(ctx)) ZR4_ST(ctx, 0) = " + value + ";\n";
}

std::string need_line(int d, int a, int b, const std::string& assignment) {
    return "  if (zr4_x87_need(ctx, " + std::to_string(d) + ", " + std::to_string(a) + ", " + std::to_string(b) +
           ")) " + assignment + "\n";
}

// The address of the instruction's memory operand, or nothing when there is none or it cannot be formed.
Text memory_address(const InstructionDetail& insn, const X87Operands& ops) {
    if (!ops.memory || !ops.other_registers.empty() || ops.unusable) return std::nullopt;
    return fs_address(insn);
}

// The one ST(i) a register form names besides an implied ST(0): the last ST operand.
std::optional<int> source_register(const X87Operands& ops) {
    if (ops.memory || ops.unusable || !ops.other_registers.empty() || ops.st.empty()) return std::nullopt;
    return ops.st.back();
}

// The register FXCH swaps with ST(0): FXCH names ST(0) and ST(i) in either order; without an operand it is
// ST(1). None when the form is not a register exchange.
std::optional<int> exchange_register(const X87Operands& ops) {
    if (ops.memory || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
    int i = 1;
    if (!ops.st.empty()) {
        i = 0;
        for (int r : ops.st)
            if (r != 0) i = r;
    }
    return i;
}

Text lower_load(const InstructionDetail& insn, const X87Operands& ops, bool integer) {
    if (ops.memory) {
        const Text address = memory_address(insn, ops);
        if (!address) return std::nullopt;
        const Text load = load_text(*ops.memory, integer, *address);
        if (!load) return std::nullopt;
        return push_line(*load);
    }
    if (integer) return std::nullopt;
    const auto i = source_register(ops);
    if (!i) return std::nullopt;
    return "  {\n    long double v = zr4_x87_get(ctx, " + std::to_string(*i) +
           ");\n    if (zr4_x87_push(ctx)) ZR4_ST(ctx, 0) = v;\n  }\n";
}

Text lower_store(const InstructionDetail& insn, const X87Operands& ops, bool integer, bool pops, bool keep_c1) {
    std::string line;
    if (ops.memory) {
        const Text address = memory_address(insn, ops);
        if (!address) return std::nullopt;
        const std::string& a = *address;
        const std::string top = "zr4_x87_get(ctx, 0)";
        if (integer) {
            switch (ops.memory->bits) {
            case 16:
                line = keep_c1 ? "  zr4_x87_fist16(ctx, " + a + ", " + top + ");\n"
                               : "  M16(" + a + ") = (uint16_t)zr4_fpu_fist16(" + top + ");\n";
                break;
            case 32:
                line = keep_c1 ? "  zr4_x87_fist32(ctx, " + a + ", " + top + ");\n"
                               : "  M32(" + a + ") = (uint32_t)zr4_fpu_fist32(" + top + ");\n";
                break;
            case 64:
                if (!pops) return std::nullopt;
                line = keep_c1 ? "  zr4_x87_fist64(ctx, " + a + ", " + top + ");\n"
                               : "  M64(" + a + ") = (uint64_t)zr4_fpu_fist64(" + top + ");\n";
                break;
            default: return std::nullopt;
            }
        } else {
            switch (ops.memory->bits) {
            // The store is the host's FST even where C1 is not needed: a C conversion lets gcc fold a load
            // just before it into an SSE conversion, which rounds by the MXCSR and raises its flags there.
            case 32:
                line = keep_c1 ? "  zr4_x87_fst32(ctx, " + a + ", " + top + ");\n"
                               : "  zr4_x87_st32_at(ZR4_HOST(" + a + "), " + top + ");\n";
                break;
            case 64:
                line = keep_c1 ? "  zr4_x87_fst64(ctx, " + a + ", " + top + ");\n"
                               : "  zr4_x87_st64_at(ZR4_HOST(" + a + "), " + top + ");\n";
                break;
            case 80:
                // An extended store never rounds: C1 reads 0 after it, as after an empty-register fault.
                if (!pops) return std::nullopt;
                line = "  zr4_st80(" + a + ", " + top + ");\n  zr4_x87_set_c1(ctx, 0);\n";
                break;
            default: return std::nullopt;
            }
        }
    } else {
        if (integer || ops.st.empty() || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
        // FST ST(i) names its destination first.
        line = "  zr4_x87_put(ctx, " + std::to_string(ops.st.front()) + ", zr4_x87_get(ctx, 0));\n";
    }
    return pops ? line + kPop : line;
}

Text lower_arith(const InstructionDetail& insn, const X87Operands& ops, const ArithForm& form, bool keep_c1) {
    if (ops.memory) {
        const Text address = memory_address(insn, ops);
        if (!address) return std::nullopt;
        const unsigned bits = ops.memory->bits;
        if (form.pops) return std::nullopt;
        if (!form.integer && (bits == 32 || bits == 64)) {
            const std::string suffix = bits == 32 ? "_m32" : "_m64";
            if (!keep_c1)
                return need_line(0, 0, 0, st(0) + " = zr4_fpu_" + arith_name(form.op) + suffix + "(" + st(0) + ", " +
                                              *address + ");");
            return need_line(0, 0, 0, st(0) + " = zr4_x87_" + arith_name(form.op) + suffix + "(ctx, " + st(0) + ", " +
                                          *address + ");");
        }
        const Text load = load_text(*ops.memory, form.integer, *address);
        if (!load || !form.integer) return std::nullopt;
        return need_line(0, 0, 0, st(0) + " = " + arith_text(form.op, st(0), *load, keep_c1) + ";");
    }
    if (form.integer || ops.st.size() != 2 || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
    const int i = ops.st[0], j = ops.st[1];
    std::string text = need_line(i, i, j, st(i) + " = " + arith_text(form.op, st(i), st(j), keep_c1) + ";");
    return form.pops ? text + kPop : text;
}

Text lower_unary(const std::string& value, bool clear_c1) {
    std::string text = need_line(0, 0, 0, st(0) + " = " + value + ";");
    if (clear_c1) text += "  zr4_x87_set_c1(ctx, 0);\n";
    return text;
}

// The routine text up to its first value argument ("zr4_fpu_fpatan(" or "zr4_x87_fpatan(ctx, ").
Text lower_two_register(const std::string& routine) {
    return need_line(1, 0, 1, st(1) + " = " + routine + st(0) + ", " + st(1) + ");") + kPop;
}

const char* fcmov_condition(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fcmovb: return "ctx->cf";
    case Mnemonic::Fcmovbe: return "(ctx->cf | ctx->zf)";
    case Mnemonic::Fcmove: return "ctx->zf";
    case Mnemonic::Fcmovnb: return "!ctx->cf";
    case Mnemonic::Fcmovnbe: return "!(ctx->cf | ctx->zf)";
    case Mnemonic::Fcmovne: return "!ctx->zf";
    case Mnemonic::Fcmovnu: return "!ctx->pf";
    case Mnemonic::Fcmovu: return "ctx->pf";
    default: return nullptr;
    }
}

struct CompareForm {
    bool unordered;   // FUCOM family
    bool sets_flags;  // FCOMI family: EFLAGS instead of C0, C2, C3
    bool integer;     // FICOM
    bool test;        // FTST
    int pops;
};

std::optional<CompareForm> compare_form(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fcom: return CompareForm{false, false, false, false, 0};
    case Mnemonic::Fcomp: return CompareForm{false, false, false, false, 1};
    case Mnemonic::Fcompp: return CompareForm{false, false, false, false, 2};
    case Mnemonic::Fucom: return CompareForm{true, false, false, false, 0};
    case Mnemonic::Fucomp: return CompareForm{true, false, false, false, 1};
    case Mnemonic::Fucompp: return CompareForm{true, false, false, false, 2};
    case Mnemonic::Fcomi: return CompareForm{false, true, false, false, 0};
    case Mnemonic::Fcomip: return CompareForm{false, true, false, false, 1};
    case Mnemonic::Fucomi: return CompareForm{true, true, false, false, 0};
    case Mnemonic::Fucomip: return CompareForm{true, true, false, false, 1};
    case Mnemonic::Ficom: return CompareForm{false, false, true, false, 0};
    case Mnemonic::Ficomp: return CompareForm{false, false, true, false, 1};
    case Mnemonic::Ftst: return CompareForm{false, false, false, true, 0};
    default: return std::nullopt;
    }
}

Text lower_compare(const InstructionDetail& insn, const X87Operands& ops, const CompareForm& form,
                   FlagSet live_after) {
    std::string regs, compare;
    const char* routine = form.unordered ? "zr4_fpu_fucom" : "zr4_fpu_fcom";
    if (form.test) {
        if (ops.memory || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
        regs = "0, 0";
        compare = "zr4_fpu_ftst(" + st(0) + ")";
    } else if (ops.memory) {
        if (form.sets_flags || form.unordered || form.pops == 2) return std::nullopt;
        const Text address = memory_address(insn, ops);
        if (!address) return std::nullopt;
        regs = "0, 0";
        if (form.integer) {
            if (ops.memory->bits != 16 && ops.memory->bits != 32) return std::nullopt;
            const Text load = load_text(*ops.memory, true, *address);
            if (!load) return std::nullopt;
            compare = "zr4_fpu_fcom(" + st(0) + ", " + *load + ")";
        } else if (ops.memory->bits == 32 || ops.memory->bits == 64) {
            compare = std::string(ops.memory->bits == 32 ? "zr4_fpu_fcom_m32(" : "zr4_fpu_fcom_m64(") + st(0) + ", " +
                      *address + ")";
        } else {
            return std::nullopt;
        }
    } else {
        if (form.integer || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
        // FCOMPP and FUCOMPP compare with ST(1); the others name ST(i) last.
        const int i = form.pops == 2 ? 1 : (ops.st.empty() ? 1 : ops.st.back());
        regs = "0, " + std::to_string(i);
        compare = std::string(routine) + "(" + st(0) + ", " + st(i) + ")";
    }

    StatementWriter w;
    w.open_block();
    w.emit_line("uint32_t w = ZR4_X87_UNORDERED;");
    w.emit_line("if (zr4_x87_have(ctx, " + regs + ")) w = " + compare + ";");
    if (form.sets_flags) {
        w.emit_line("zr4_x87_set_c1(ctx, 0);");
        const FlagItems items{{kFlagCF, "(w >> 8) & 1"}, {kFlagPF, "(w >> 10) & 1"}, {kFlagZF, "(w >> 14) & 1"},
                              {kFlagOF, "0"},           {kFlagSF, "0"},            {kFlagAF, "0"}};
        emit_flag_lines(w, live_after, items);
        if (!uses_name(live_after, items, "w")) w.emit_line("(void)w;");
    } else {
        w.emit_line("zr4_x87_set_cc(ctx, w);");
    }
    for (int p = 0; p < form.pops; ++p) w.emit_line("zr4_x87_pop(ctx);");
    w.close_block();
    return w.take();
}

// The instructions that take one guest memory address and hand it to a header routine.
const char* memory_routine(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fldenv: return "fldenv";
    case Mnemonic::Frstor: return "frstor";
    case Mnemonic::Fnsave: return "fnsave";
    case Mnemonic::Fnstenv: return "fnstenv";
    default: return nullptr;
    }
}

// The instructions that work on the register stack alone through a header routine.
const char* stack_routine(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fnclex: return "fnclex";
    case Mnemonic::Fninit: return "fninit";
    case Mnemonic::Fprem: return "fprem";
    case Mnemonic::Fprem1: return "fprem1";
    case Mnemonic::Fptan: return "fptan";
    case Mnemonic::Fsin: return "fsin";
    case Mnemonic::Fcos: return "fcos";
    case Mnemonic::Fsincos: return "fsincos";
    case Mnemonic::Fxam: return "fxam";
    case Mnemonic::Fxtract: return "fxtract";
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// Runs with the register stack in locals

// The register stack as the lifter follows it through a run: TOP as a distance from the run's first TOP,
// and for each data register (by its distance k from that first TOP) what the run knows of it.
struct StackModel {
    enum class Slot : uint8_t { Unknown, Valid, Empty };
    unsigned top = 0;
    std::array<Slot, 8> slot{};
    uint32_t need_valid = 0;  // registers the run reads before it writes them
    uint32_t need_empty = 0;  // registers the run pushes onto without knowing them
    uint32_t loaded = 0;      // locals that start with the register's value
    uint32_t named = 0;       // locals the run uses
    uint32_t written = 0;     // locals whose value goes back to the context
    uint32_t touched = 0;     // registers whose valid bit the run decides

    static std::string local(unsigned k) { return "zr4_f" + std::to_string(k); }
    unsigned at(int i) const { return (top + static_cast<unsigned>(i)) & 7u; }

    // ST(i) read: nothing when the run would meet an empty register there.
    std::optional<std::string> read(int i) {
        const unsigned k = at(i);
        if (slot[k] == Slot::Empty) return std::nullopt;
        if (slot[k] == Slot::Unknown) {
            need_valid |= 1u << k;
            loaded |= 1u << k;
            slot[k] = Slot::Valid;
        }
        named |= 1u << k;
        return local(k);
    }
    // ST(i) written (and marked valid).
    std::string write(int i) {
        const unsigned k = at(i);
        slot[k] = Slot::Valid;
        named |= 1u << k;
        written |= 1u << k;
        touched |= 1u << k;
        return local(k);
    }
    // A push: nothing when it would meet a register known to hold a value.
    std::optional<std::string> push() {
        const unsigned k = (top + 7u) & 7u;
        if (slot[k] == Slot::Valid) return std::nullopt;
        if (slot[k] == Slot::Unknown) need_empty |= 1u << k;
        top = k;
        return write(0);
    }
    void pop() {
        slot[top] = Slot::Empty;
        touched |= 1u << top;
        top = (top + 1u) & 7u;
    }
    void free(int i) {
        const unsigned k = at(i);
        slot[k] = Slot::Empty;
        touched |= 1u << k;
    }
};

const std::string kClearC1 = "zr4_sw = (uint16_t)(zr4_sw & ~ZR4_FSW_C1);";

std::string host(const std::string& address) { return "ZR4_HOST(" + address + ")"; }

// A memory operand loaded straight into the host x87 unit.
Text fast_load(const Operand& memory, bool integer, const std::string& address) {
    const char* routine = nullptr;
    switch (memory.bits) {
    case 16: routine = integer ? "zr4_x87_ild16_at(" : nullptr; break;
    case 32: routine = integer ? "zr4_x87_ild32_at(" : "zr4_x87_ld32_at("; break;
    case 64: routine = integer ? "zr4_x87_ild64_at(" : "zr4_x87_ld64_at("; break;
    case 80: return integer ? Text() : Text("zr4_ld80(" + address + ")");
    default: break;
    }
    if (!routine) return std::nullopt;
    return routine + host(address) + ")";
}

std::string arith_fast(Arith op, const std::string& a, const std::string& b, bool keep_c1) {
    if (!keep_c1) return std::string("zr4_x87_") + arith_name(op) + "_v(" + a + ", " + b + ")";
    return std::string("zr4_x87_") + arith_name(op) + "_c1(&zr4_sw, " + a + ", " + b + ")";
}

// The statements of one x87 instruction in a run, or nothing when the run cannot take it (an instruction
// it does not model, or one that would meet a stack fault). The model changes only when it can.
Text lower_fast(const InstructionDetail& insn, FlagSet live_after, bool keep_c1, StackModel& model) {
    const Mnemonic m = insn.insn.mnemonic;
    if (m == Mnemonic::Wait) return std::string();
    const X87Operands ops = x87_operands(insn);
    StackModel s = model;
    std::vector<std::string> lines;
    auto done = [&]() -> Text {
        model = s;
        std::string text;
        for (const std::string& line : lines) text += "    " + line + "\n";
        return text;
    };
    auto push_value = [&](const std::string& value) -> Text {
        const auto d = s.push();
        if (!d) return std::nullopt;
        lines.push_back(*d + " = " + value + ";");
        lines.push_back(kClearC1);
        return done();
    };

    switch (m) {
    case Mnemonic::Fld:
    case Mnemonic::Fild: {
        const bool integer = m == Mnemonic::Fild;
        if (ops.memory) {
            const Text address = memory_address(insn, ops);
            if (!address) return std::nullopt;
            const Text load = fast_load(*ops.memory, integer, *address);
            if (!load) return std::nullopt;
            return push_value(*load);
        }
        const auto i = source_register(ops);
        if (integer || !i) return std::nullopt;
        const auto v = s.read(*i);
        if (!v) return std::nullopt;
        return push_value(*v);
    }
    case Mnemonic::Fld1: return push_value("1.0L");
    case Mnemonic::Fldz: return push_value("0.0L");
    case Mnemonic::Fldpi: return push_value("zr4_fpu_fldpi()");
    case Mnemonic::Fldl2e: return push_value("zr4_fpu_fldl2e()");
    case Mnemonic::Fldl2t: return push_value("zr4_fpu_fldl2t()");
    case Mnemonic::Fldlg2: return push_value("zr4_fpu_fldlg2()");
    case Mnemonic::Fldln2: return push_value("zr4_fpu_fldln2()");
    case Mnemonic::Fst:
    case Mnemonic::Fstp:
    case Mnemonic::Fist:
    case Mnemonic::Fistp: {
        const bool integer = m == Mnemonic::Fist || m == Mnemonic::Fistp;
        const bool pops = m == Mnemonic::Fstp || m == Mnemonic::Fistp;
        const auto top = s.read(0);
        if (!top) return std::nullopt;
        if (ops.memory) {
            const Text address = memory_address(insn, ops);
            if (!address) return std::nullopt;
            const std::string& a = *address;
            const unsigned bits = ops.memory->bits;
            if (integer) {
                if (bits != 16 && bits != 32 && !(bits == 64 && pops)) return std::nullopt;
                const std::string n = std::to_string(bits);
                if (keep_c1)
                    lines.push_back("zr4_x87_fist" + n + "_c1(&zr4_sw, " + host(a) + ", " + *top + ");");
                else
                    lines.push_back("zr4_x87_ist" + n + "_at(" + host(a) + ", " + *top + ");");
            } else if (bits == 32 || bits == 64) {
                const std::string n = std::to_string(bits);
                if (keep_c1)
                    lines.push_back("zr4_x87_fst" + n + "_c1(&zr4_sw, " + host(a) + ", " + *top + ");");
                else
                    lines.push_back("zr4_x87_st" + n + "_at(" + host(a) + ", " + *top + ");");
            } else if (bits == 80 && pops) {
                lines.push_back("zr4_st80(" + a + ", " + *top + ");");
                lines.push_back(kClearC1);
            } else {
                return std::nullopt;
            }
        } else {
            if (integer || ops.st.empty() || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
            const std::string d = s.write(ops.st.front());
            if (d != *top) lines.push_back(d + " = " + *top + ";");
            lines.push_back(kClearC1);
        }
        if (pops) s.pop();
        return done();
    }
    case Mnemonic::Fabs:
    case Mnemonic::Fchs:
    case Mnemonic::Fsqrt:
    case Mnemonic::Frndint:
    case Mnemonic::F2xm1: {
        const auto x = s.read(0);
        if (!x) return std::nullopt;
        std::string value;
        switch (m) {
        case Mnemonic::Fabs: value = "__builtin_fabsl(" + *x + ")"; break;
        case Mnemonic::Fchs: value = "-" + *x; break;
        case Mnemonic::Fsqrt: value = keep_c1 ? "zr4_x87_fsqrt_c1(&zr4_sw, " + *x + ")" : "zr4_fpu_fsqrt(" + *x + ")"; break;
        case Mnemonic::Frndint:
            value = keep_c1 ? "zr4_x87_frndint_c1(&zr4_sw, " + *x + ")" : "zr4_fpu_frndint(" + *x + ")";
            break;
        default: value = keep_c1 ? "zr4_x87_f2xm1_c1(&zr4_sw, " + *x + ")" : "zr4_fpu_f2xm1(" + *x + ")"; break;
        }
        lines.push_back(s.write(0) + " = " + value + ";");
        if (m == Mnemonic::Fabs || m == Mnemonic::Fchs) lines.push_back(kClearC1);
        return done();
    }
    case Mnemonic::Fsin:
    case Mnemonic::Fcos: {
        // The stack keeps its shape either way; an operand out of range stays, with C2 set.
        if (ops.memory || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
        const auto x = s.read(0);
        if (!x) return std::nullopt;
        lines.push_back(s.write(0) + " = zr4_x87_trig_c12(&zr4_sw, " + *x + ", " + (m == Mnemonic::Fcos ? "1" : "0") +
                        ");");
        return done();
    }
    case Mnemonic::Fscale: {
        const auto a = s.read(0), b = s.read(1);
        if (!a || !b) return std::nullopt;
        lines.push_back(s.write(0) + " = " + (keep_c1 ? "zr4_x87_fscale_c1(&zr4_sw, " : "zr4_fpu_fscale(") + *a + ", " +
                        *b + ");");
        return done();
    }
    case Mnemonic::Fpatan:
    case Mnemonic::Fyl2x:
    case Mnemonic::Fyl2xp1: {
        const auto a = s.read(0), b = s.read(1);
        if (!a || !b) return std::nullopt;
        const std::string name = m == Mnemonic::Fpatan ? "fpatan" : m == Mnemonic::Fyl2x ? "fyl2x" : "fyl2xp1";
        lines.push_back(s.write(1) + " = " + (keep_c1 ? "zr4_x87_" + name + "_c1(&zr4_sw, " : "zr4_fpu_" + name + "(") +
                        *a + ", " + *b + ");");
        s.pop();
        return done();
    }
    case Mnemonic::Fxch: {
        const auto exchanged = exchange_register(ops);
        if (!exchanged) return std::nullopt;
        const int i = *exchanged;
        const auto a = s.read(0), b = s.read(i);
        if (!a || !b) return std::nullopt;
        s.write(0);
        s.write(i);
        if (i != 0) lines.push_back("{ long double t = " + *a + "; " + *a + " = " + *b + "; " + *b + " = t; }");
        lines.push_back(kClearC1);
        return done();
    }
    case Mnemonic::Ffree: {
        if (ops.memory || ops.unusable || !ops.other_registers.empty() || ops.st.size() != 1) return std::nullopt;
        s.free(ops.st[0]);
        return done();
    }
    case Mnemonic::Fnstcw: {
        const Text address = memory_address(insn, ops);
        if (!address || ops.memory->bits != 16) return std::nullopt;
        lines.push_back("M16(" + *address + ") = ctx->fcw;");
        return done();
    }
    case Mnemonic::Fldcw: {
        // Every rounding operation of a run is a volatile asm statement, so none moves across this load.
        const Text address = memory_address(insn, ops);
        if (!address || ops.memory->bits != 16) return std::nullopt;
        lines.push_back("zr4_x87_fldcw(ctx, M16(" + *address + "));");
        return done();
    }
    case Mnemonic::Fnstsw: {
        const std::string value = "zr4_x87_fsw_of(zr4_sw, zr4_t0 + " + std::to_string(s.top) + "u)";
        if (ops.memory) {
            const Text address = memory_address(insn, ops);
            if (!address || ops.memory->bits != 16) return std::nullopt;
            lines.push_back("M16(" + *address + ") = " + value + ";");
            return done();
        }
        if (ops.other_registers.size() != 1 || ops.other_registers[0] != Reg::AX || ops.unusable) return std::nullopt;
        const Text write = write_register(Reg::AX, value);
        if (!write) return std::nullopt;
        lines.push_back(*write);
        return done();
    }
    default: break;
    }

    if (const auto form = arith_form(m)) {
        if (ops.memory) {
            if (form->pops) return std::nullopt;
            const Text address = memory_address(insn, ops);
            if (!address) return std::nullopt;
            const auto a = s.read(0);
            if (!a) return std::nullopt;
            const unsigned bits = ops.memory->bits;
            std::string value;
            if (!form->integer && (bits == 32 || bits == 64)) {
                const std::string suffix = bits == 32 ? "_m32" : "_m64";
                value = keep_c1 ? std::string("zr4_x87_") + arith_name(form->op) + suffix + "_c1(&zr4_sw, " + *a + ", " +
                                      host(*address) + ")"
                                : std::string("zr4_fpu_") + arith_name(form->op) + suffix + "_at(" + *a + ", " +
                                      host(*address) + ")";
            } else {
                const Text load = fast_load(*ops.memory, form->integer, *address);
                if (!load || !form->integer) return std::nullopt;
                value = arith_fast(form->op, *a, *load, keep_c1);
            }
            lines.push_back(s.write(0) + " = " + value + ";");
            return done();
        }
        if (form->integer || ops.st.size() != 2 || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
        const auto a = s.read(ops.st[0]), b = s.read(ops.st[1]);
        if (!a || !b) return std::nullopt;
        lines.push_back(s.write(ops.st[0]) + " = " + arith_fast(form->op, *a, *b, keep_c1) + ";");
        if (form->pops) s.pop();
        return done();
    }

    if (const auto form = compare_form(m)) {
        std::string compare;
        bool ordered_q = false;
        const char* routine = form->unordered ? "zr4_fpu_fucom(" : "zr4_fpu_fcom(";
        const auto a = s.read(0);
        if (!a) return std::nullopt;
        if (form->test) {
            if (ops.memory || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
            // FTST is an ordered compare with +0.0 (the same flags for NaNs, denormals and bad encodings).
            ordered_q = true;
            compare = "zr4_x87_fcom_q(" + *a + ", 0.0L)";
        } else if (ops.memory) {
            if (form->sets_flags || form->unordered || form->pops == 2) return std::nullopt;
            const Text address = memory_address(insn, ops);
            if (!address) return std::nullopt;
            // (Memory operands keep the host's FCOM: loading them first would raise a denormal operand's
            // exception that FCOM leaves out when ST(0) is an unsupported encoding.)
            if (form->integer) {
                if (ops.memory->bits != 16 && ops.memory->bits != 32) return std::nullopt;
                const Text load = fast_load(*ops.memory, true, *address);
                if (!load) return std::nullopt;
                compare = "zr4_fpu_fcom(" + *a + ", " + *load + ")";
            } else if (ops.memory->bits == 32 || ops.memory->bits == 64) {
                compare = std::string(ops.memory->bits == 32 ? "zr4_fpu_fcom_m32_at(" : "zr4_fpu_fcom_m64_at(") + *a +
                          ", " + host(*address) + ")";
            } else {
                return std::nullopt;
            }
        } else {
            if (form->integer || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
            const int i = form->pops == 2 ? 1 : (ops.st.empty() ? 1 : ops.st.back());
            const auto b = s.read(i);
            if (!b) return std::nullopt;
            // An ordered compare between registers reports invalid-operation for a NaN in the word it
            // returns (the host's own ordered compare is slow on NaNs); it joins the local status word.
            ordered_q = !form->unordered;
            compare = std::string(ordered_q ? "zr4_x87_fcom_q(" : routine) + *a + ", " + *b + ")";
        }
        StatementWriter w(2);
        w.open_block();
        w.emit_line("uint32_t w = " + compare + ";");
        if (form->sets_flags) {
            w.emit_line(kClearC1);
            if (ordered_q) w.emit_line("zr4_sw = (uint16_t)(zr4_sw | (w & ZR4_FSW_IE));");
            const FlagItems items{{kFlagCF, "(w >> 8) & 1"}, {kFlagPF, "(w >> 10) & 1"}, {kFlagZF, "(w >> 14) & 1"},
                                  {kFlagOF, "0"},           {kFlagSF, "0"},            {kFlagAF, "0"}};
            emit_flag_lines(w, live_after, items);
            if (!ordered_q && !uses_name(live_after, items, "w")) w.emit_line("(void)w;");
        } else if (ordered_q) {
            w.emit_line("zr4_sw = (uint16_t)((zr4_sw & ~ZR4_FSW_CC) | (w & (ZR4_FSW_CC | ZR4_FSW_IE)));");
        } else {
            w.emit_line("zr4_sw = (uint16_t)((zr4_sw & ~ZR4_FSW_CC) | (w & ZR4_FSW_CC));");
        }
        w.close_block();
        for (int p = 0; p < form->pops; ++p) s.pop();
        model = s;
        return w.take();
    }

    if (const char* condition = fcmov_condition(m)) {
        const auto i = source_register(ops);
        if (!i) return std::nullopt;
        const auto a = s.read(0), b = s.read(*i);
        if (!a || !b) return std::nullopt;
        lines.push_back("if (" + std::string(condition) + ") " + s.write(0) + " = " + *b + ";");
        return done();
    }
    return std::nullopt;
}

bool ident_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether another family's text may sit inside a run: it must not hand the context to anything that could
// look at the x87 state (calls, runtime entries; the SSE and flag routines only read what they are
// given), leave the straight line, or touch the x87 or MMX state itself.
bool stays_in_run(const std::string& text) {
    for (const char* word : {"return", "goto", "ZR4_ST(", "zr4_x87_", "zr4_mm", "->st[", "->x87_", "->fsw", "->mm["})
        if (text.find(word) != std::string::npos) return false;
    for (size_t at = text.find("ctx"); at != std::string::npos; at = text.find("ctx", at + 3)) {
        if (at > 0 && ident_char(text[at - 1])) continue;
        const size_t end = at + 3;
        if (end < text.size() && ident_char(text[end])) continue;
        if (text.compare(end, 2, "->") == 0) continue;
        const size_t open = text.rfind('(', at);
        if (open == std::string::npos) return false;
        size_t start = open;
        while (start > 0 && ident_char(text[start - 1])) --start;
        const std::string callee = text.substr(start, open - start);
        const bool harmless = callee.rfind("zr4_xmm_", 0) == 0 || callee.rfind("zr4_sse_", 0) == 0 ||
                              callee == "zr4_eflags_get" || callee == "zr4_eflags_set";
        if (!harmless) return false;
    }
    return true;
}

}  // namespace

const std::string kX87Forget = std::string("  ") + kX87ForgetStatements + "\n";

std::string lower_x87_run(const std::vector<X87RunItem>& items, bool forward, bool keep_popped) {
    std::string out;
    size_t k = 0;
    while (k < items.size()) {
        // A run starts at an x87 instruction the model takes.
        StackModel model;
        std::string fast, slow, pending_fast, pending_slow;
        size_t last = k;  // one past the last x87 instruction of the run
        bool any = false;
        size_t j = k;
        for (; j < items.size(); ++j) {
            const X87RunItem& item = items[j];
            // An instruction left as a not-implemented site stays one, outside any run.
            if (is_x87_family(item.insn->insn.mnemonic) && item.text.find("zr4_unimpl(") == std::string::npos) {
                const Text text = lower_fast(*item.insn, item.live_after, item.keep_c1, model);
                if (!text) break;
                fast += pending_fast + item.comment + *text;
                slow += pending_slow + item.comment + item.text;
                pending_fast.clear();
                pending_slow.clear();
                any = true;
                last = j + 1;
            } else {
                if (!any || !stays_in_run(item.text)) break;
                pending_fast += item.comment + item.text;
                pending_slow += item.comment + item.text;
            }
        }
        if (!any) {
            // Whatever may look at or change the x87 state outside a run gets the registers written out first,
            // and makes the forwarded values stale.
            const bool outside = forward && !stays_in_run(items[k].text);
            out += items[k].comment;
            if (outside) out += "  " + std::string(kX87Flush) + "\n";
            out += items[k].text;
            if (outside) out += kX87Forget;
            ++k;
            continue;
        }
        auto mask = [](uint32_t m) { char b[16]; std::snprintf(b, sizeof b, "0x%xu", m); return std::string(b); };
        uint32_t valid = 0, empty = 0;
        for (unsigned s = 0; s < 8; ++s) {
            if (model.slot[s] == StackModel::Slot::Valid) valid |= 1u << s;
            if (model.slot[s] == StackModel::Slot::Empty) empty |= 1u << s;
        }
        // A register the run leaves empty is read again only after a push writes it (a read of an empty
        // register is a stack fault, which loads the indefinite), so its value matters only to those.
        const uint32_t stored = keep_popped ? model.written : model.written & valid;
        // The check at the start fixed the valid bits of the registers the run needs: when the run leaves each
        // register it touches as it found it and the top where it was (a push and its pop), only the status
        // word changes.
        const uint32_t checked = model.need_valid | model.need_empty;
        const std::string end =
            model.top == 0 && (model.touched & ~checked) == 0 && (valid & model.touched) == (model.need_valid & model.touched)
                ? "    ctx->fsw = zr4_sw;\n"
                : "    zr4_x87_fast_end(ctx, zr4_t0, " + mask(model.touched) + ", " + mask(valid & model.touched) + ", " +
                      std::to_string(model.top) + "u, zr4_sw);\n";
        if (!forward) {
            std::string head = "  {\n    const uint32_t zr4_t0 = ctx->x87_top;\n    if (zr4_x87_fast_ok(ctx, zr4_t0, " +
                               mask(model.need_valid) + ", " + mask(model.need_empty) +
                               ")) {\n    uint16_t zr4_sw = ctx->fsw;\n";
            for (unsigned s = 0; s < 8; ++s) {
                if (!(model.named >> s & 1u)) continue;
                head += "    long double " + StackModel::local(s);
                if (model.loaded >> s & 1u) head += " = ctx->st[(zr4_t0 + " + std::to_string(s) + "u) & 7u]";
                head += ";\n";
            }
            std::string tail;
            for (unsigned s = 0; s < 8; ++s)
                if (stored >> s & 1u)
                    tail += "    ctx->st[(zr4_t0 + " + std::to_string(s) + "u) & 7u] = " + StackModel::local(s) + ";\n";
            out += head + fast + tail + end + "    } else {\n" + slow + "    }\n  }\n";
            k = last;
            continue;
        }
        // Forwarded: what the function's last run left is known without the context (zr4_kk, by distance from
        // the top zr4_kt: bit c, ST(c) valid with its value in zr4_kc; bit 8 + c, ST(c) empty; bit 16, the
        // rest holds). A run whose needs that covers takes its form in locals at once; another one checks the
        // context, takes what it reads from there, and so comes to the same form.
        const uint32_t need = model.need_valid | model.need_empty << 8 | 0x10000u;
        std::string head = "  {\n    uint32_t zr4_t0 = zr4_kt;\n    int zr4_ok = (zr4_kk & " + mask(need) + ") == " +
                           mask(need) + ";\n    if (__builtin_expect(!zr4_ok, 0)) {\n      zr4_t0 = ctx->x87_top;\n" +
                           "      if (zr4_x87_fast_ok(ctx, zr4_t0, " + mask(model.need_valid) + ", " +
                           mask(model.need_empty) + ")) {\n        zr4_ok = 1;\n";
        // (zr4_kk is 0 whenever zr4_kt is not the context's top, so its bits hold for zr4_t0 here too.)
        for (unsigned s = 0; s < 8; ++s)
            if (model.loaded >> s & 1u)
                head += "        if (!(zr4_kk >> " + std::to_string(s) + " & 1u)) zr4_k" + std::to_string(s) +
                        " = zr4_x87_ldt_at(&ctx->st[(zr4_t0 + " + std::to_string(s) + "u) & 7u]);\n";
        head += "      }\n    }\n    if (zr4_ok) {\n";
        // A run that moves the stack top hands on only the registers it holds itself: a value the context
        // does not have yet in any other register is written out now (zr4_kd is by distance from zr4_t0
        // whenever it is not 0).
        const uint32_t unnamed = ~model.named & 0xFFu;
        if (model.top != 0 && unnamed) {
            head += "    if (__builtin_expect(zr4_kd & " + mask(unnamed) + ", 0)) {\n";
            for (unsigned s = 0; s < 8; ++s)
                if (unnamed >> s & 1u)
                    head += "      if (zr4_kd >> " + std::to_string(s) + " & 1u) ctx->st[(zr4_t0 + " + std::to_string(s) +
                            "u) & 7u] = zr4_k" + std::to_string(s) + ";\n";
            head += "    }\n";
        }
        head += "    uint16_t zr4_sw = ctx->fsw;\n";
        for (unsigned s = 0; s < 8; ++s) {
            if (!(model.named >> s & 1u)) continue;
            head += "    long double " + StackModel::local(s);
            if (model.loaded >> s & 1u) head += " = zr4_k" + std::to_string(s);
            head += ";\n";
        }
        std::string tail = end;
        // What the next run may take over: ST(c) at this run's end for every register the run holds.
        auto rotate = [&](uint32_t m) { return ((m | m << 8) >> model.top) & 0xFFu; };
        for (unsigned c = 0; c < 8; ++c) {
            const unsigned slot = (model.top + c) & 7u;
            if (model.named >> slot & 1u)
                tail += "    zr4_k" + std::to_string(c) + " = " + StackModel::local(slot) + ";\n";
        }
        tail += "    zr4_kt = (zr4_t0 + " + std::to_string(model.top) + "u) & 7u;\n";
        // What is known at the end: the registers the run holds (valid) or emptied, and of the others what was
        // known before: all of it while the top stays, only which are empty when it moves (their values stay
        // behind in the locals of the old distances).
        const uint32_t unknown = ~(model.named | model.touched) & 0xFFu;
        std::string known = mask(rotate(valid & model.named) | rotate(empty) << 8 | 0x10000u);
        if (unknown) {
            if (model.top == 0) {
                known += " | (zr4_kk & " + mask(unknown | unknown << 8) + ")";
            } else {
                const std::string old = "(zr4_kk >> 8 & " + mask(unknown) + ")";
                known += " | (((" + old + " | " + old + " << 8) >> " + std::to_string(model.top) + " & 0xFFu) << 8)";
            }
        }
        tail += "    zr4_kk = " + known + ";\n";
        // What the context does not hold yet, by distance from the new top: what this run stored, and
        // what earlier runs left unwritten in registers this run neither rewrites nor empties (of those
        // it holds, when it moves the top: the others were written out at its start).
        uint32_t carried = ~model.written & (keep_popped ? 0xFFu : ~model.touched) & 0xFFu;
        if (model.top != 0) carried &= model.named;
        std::string dirty = mask(rotate(stored));
        if (carried) {
            const std::string old = "(zr4_kd & " + mask(carried) + ")";
            dirty += model.top == 0 ? " | " + old
                                    : " | ((" + old + " | " + old + " << 8) >> " + std::to_string(model.top) + " & 0xFFu)";
        }
        tail += "    zr4_kd = " + dirty + ";\n";
        slow = "  " + std::string(kX87Flush) + "\n" + slow + kX87Forget;
        out += head + fast + tail + "    } else {\n" + slow + "    }\n  }\n";
        k = last;
    }
    return out;
}

bool is_x87_family(Mnemonic m) { return m == Mnemonic::Wait || is_x87(m); }

bool x87_empty_registers_unseen(const Program& program, const std::map<uint32_t, uint32_t>& kernel_slots) {
    constexpr uint32_t kKeRestoreFloatingPointState = 139;
    for (const auto& [slot, ordinal] : kernel_slots)
        if (ordinal == kKeRestoreFloatingPointState) return false;
    for (const auto& [entry, function] : program.functions)
        for (const auto& [start, block] : function.blocks)
            for (const DecodedInstruction& insn : block.instructions) {
                const Mnemonic m = insn.mnemonic;
                // The SSE conversions from and to MMX registers make the MMX transition too.
                if (m == Mnemonic::Fnsave || m == Mnemonic::Fxsave || m == Mnemonic::Fxam || m == Mnemonic::Fldenv ||
                    is_mmx_mnemonic(m) || m == Mnemonic::Cvtpi2ps || m == Mnemonic::Cvtps2pi ||
                    m == Mnemonic::Cvttps2pi)
                    return false;
            }
    return true;
}

bool x87_replaces_c1(Mnemonic m) {
    switch (m) {
    case Mnemonic::Fld: case Mnemonic::Fild: case Mnemonic::Fld1: case Mnemonic::Fldz: case Mnemonic::Fldpi:
    case Mnemonic::Fldl2e: case Mnemonic::Fldl2t: case Mnemonic::Fldlg2: case Mnemonic::Fldln2:
    case Mnemonic::Fst: case Mnemonic::Fstp: case Mnemonic::Fist: case Mnemonic::Fistp:
    case Mnemonic::Fadd: case Mnemonic::Faddp: case Mnemonic::Fiadd: case Mnemonic::Fsub: case Mnemonic::Fsubp:
    case Mnemonic::Fisub: case Mnemonic::Fsubr: case Mnemonic::Fsubrp: case Mnemonic::Fisubr:
    case Mnemonic::Fmul: case Mnemonic::Fmulp: case Mnemonic::Fimul: case Mnemonic::Fdiv: case Mnemonic::Fdivp:
    case Mnemonic::Fidiv: case Mnemonic::Fdivr: case Mnemonic::Fdivrp: case Mnemonic::Fidivr:
    case Mnemonic::Fcom: case Mnemonic::Fcomp: case Mnemonic::Fcompp: case Mnemonic::Fucom: case Mnemonic::Fucomp:
    case Mnemonic::Fucompp: case Mnemonic::Ficom: case Mnemonic::Ficomp: case Mnemonic::Fcomi: case Mnemonic::Fcomip:
    case Mnemonic::Fucomi: case Mnemonic::Fucomip: case Mnemonic::Ftst:
    case Mnemonic::Fchs: case Mnemonic::Fabs: case Mnemonic::Fxch: case Mnemonic::Fsqrt: case Mnemonic::Frndint:
        return true;
    default: return false;
    }
}

std::optional<std::string> lower_x87(const InstructionDetail& insn, FlagSet live_after, bool keep_c1) {
    const Mnemonic m = insn.insn.mnemonic;
    if (m == Mnemonic::Wait) return std::string();
    const X87Operands ops = x87_operands(insn);

    switch (m) {
    case Mnemonic::Fld: return lower_load(insn, ops, false);
    case Mnemonic::Fild: return lower_load(insn, ops, true);
    case Mnemonic::Fld1: return push_line("1.0L");
    case Mnemonic::Fldz: return push_line("0.0L");
    case Mnemonic::Fldpi: return push_line("zr4_fpu_fldpi()");
    case Mnemonic::Fldl2e: return push_line("zr4_fpu_fldl2e()");
    case Mnemonic::Fldl2t: return push_line("zr4_fpu_fldl2t()");
    case Mnemonic::Fldlg2: return push_line("zr4_fpu_fldlg2()");
    case Mnemonic::Fldln2: return push_line("zr4_fpu_fldln2()");
    case Mnemonic::Fst: return lower_store(insn, ops, false, false, keep_c1);
    case Mnemonic::Fstp: return lower_store(insn, ops, false, true, keep_c1);
    case Mnemonic::Fist: return lower_store(insn, ops, true, false, keep_c1);
    case Mnemonic::Fistp: return lower_store(insn, ops, true, true, keep_c1);
    case Mnemonic::Fabs: return lower_unary("__builtin_fabsl(" + st(0) + ")", true);
    case Mnemonic::Fchs: return lower_unary("-" + st(0), true);
    case Mnemonic::Fsqrt:
        return lower_unary(keep_c1 ? "zr4_x87_fsqrt(ctx, " + st(0) + ")" : "zr4_fpu_fsqrt(" + st(0) + ")", false);
    case Mnemonic::Frndint:
        return lower_unary(keep_c1 ? "zr4_x87_frndint(ctx, " + st(0) + ")" : "zr4_fpu_frndint(" + st(0) + ")", false);
    case Mnemonic::F2xm1:
        return lower_unary(keep_c1 ? "zr4_x87_f2xm1(ctx, " + st(0) + ")" : "zr4_fpu_f2xm1(" + st(0) + ")", false);
    case Mnemonic::Fscale:
        return need_line(0, 0, 1, st(0) + " = " + (keep_c1 ? "zr4_x87_fscale(ctx, " : "zr4_fpu_fscale(") + st(0) + ", " +
                                      st(1) + ");");
    case Mnemonic::Fpatan: return lower_two_register(keep_c1 ? "zr4_x87_fpatan(ctx, " : "zr4_fpu_fpatan(");
    case Mnemonic::Fyl2x: return lower_two_register(keep_c1 ? "zr4_x87_fyl2x(ctx, " : "zr4_fpu_fyl2x(");
    case Mnemonic::Fyl2xp1: return lower_two_register(keep_c1 ? "zr4_x87_fyl2xp1(ctx, " : "zr4_fpu_fyl2xp1(");
    case Mnemonic::Fldcw: {
        const Text address = memory_address(insn, ops);
        if (!address || ops.memory->bits != 16) return std::nullopt;
        return "  zr4_x87_fldcw(ctx, M16(" + *address + "));\n";
    }
    case Mnemonic::Fnstcw: {
        const Text address = memory_address(insn, ops);
        if (!address || ops.memory->bits != 16) return std::nullopt;
        return "  M16(" + *address + ") = ctx->fcw;\n";
    }
    case Mnemonic::Fnstsw: {
        if (ops.memory) {
            const Text address = memory_address(insn, ops);
            if (!address || ops.memory->bits != 16) return std::nullopt;
            return "  M16(" + *address + ") = zr4_x87_fsw(ctx);\n";
        }
        if (ops.other_registers.size() != 1 || ops.other_registers[0] != Reg::AX || ops.unusable) return std::nullopt;
        const Text write = write_register(Reg::AX, "zr4_x87_fsw(ctx)");
        if (!write) return std::nullopt;
        return "  " + *write + "\n";
    }
    case Mnemonic::Fxch: {
        const auto exchanged = exchange_register(ops);
        if (!exchanged) return std::nullopt;
        return "  zr4_x87_fxch(ctx, " + std::to_string(*exchanged) + ");\n";
    }
    case Mnemonic::Ffree: {
        if (ops.memory || ops.unusable || !ops.other_registers.empty() || ops.st.size() != 1) return std::nullopt;
        return "  zr4_x87_ffree(ctx, " + std::to_string(ops.st[0]) + ");\n";
    }
    default: break;
    }

    if (const auto form = arith_form(m)) return lower_arith(insn, ops, *form, keep_c1);
    if (const auto form = compare_form(m)) return lower_compare(insn, ops, *form, live_after);
    if (const char* condition = fcmov_condition(m)) {
        const auto i = source_register(ops);
        if (!i) return std::nullopt;
        return "  if (zr4_x87_need(ctx, 0, 0, " + std::to_string(*i) + ") && " + condition + ") " + st(0) + " = " +
               st(*i) + ";\n";
    }
    if (const char* name = stack_routine(m)) {
        if (ops.memory || ops.unusable || !ops.other_registers.empty()) return std::nullopt;
        return std::string("  zr4_x87_") + name + "(ctx);\n";
    }
    if (const char* name = memory_routine(m)) {
        const Text address = memory_address(insn, ops);
        if (!address) return std::nullopt;
        // The routines work on the 28-byte environment and 108-byte state of 32-bit code; an operand-size
        // prefix selects the 14- and 94-byte layouts, which they would misread or write past.
        const bool environment = m == Mnemonic::Fldenv || m == Mnemonic::Fnstenv;
        if (ops.memory->bits != (environment ? 28u * 8u : 108u * 8u)) return std::nullopt;
        return std::string("  zr4_x87_") + name + "(ctx, " + *address + ");\n";
    }
    return std::nullopt;
}

}  // namespace tarvex::lift
