// x87 lowerings against the processor: loads and stores of every size, arithmetic in all operand forms,
// compares and FCOMI flags, FIST edge cases, transcendental and stack routines, control and status words
// and the environment and state images, over corner values under every precision and rounding control,
// with empty registers (underflow) and full stacks (overflow).
#include <gtest/gtest.h>

#include "fpu_harness.h"
#include "lift/function.h"
#include "lift/mmx.h"
#include "lift/sse.h"
#include "lift/x87.h"

namespace {

using namespace tarvex;

// C1 after arithmetic, square root, FRNDINT, the transcendental operations and rounding stores tells
// whether the result was rounded up, and the lowering keeps it. The processor leaves C0, C2 and C3
// undefined after arithmetic.
constexpr uint16_t kRoundUpBit = 0x0200;
constexpr uint16_t kArithmeticUndefined = 0x4500;
constexpr uint16_t kRoundUpUndefined = 0x4700;

// FCOMI and its kin clear C1 on the guest's processor; some hosts leave it as it was.
constexpr uint16_t kHostVendorC1 = 0x0200;

const std::string kF32 = "put_f32(mem, 0x40);";
const std::string kF64 = "put_f64(mem, 0x40);";
const std::string kLd = "put_ld(mem, 0x40);";
const std::string kInt = "put_int(mem, 0x40);";
// The pointer and opcode fields of a stored environment (bytes 12..27) are the processor's own record of
// the last instruction, which the guest state does not keep.
const std::string kEnvPointers = "(o >= 0x4c && o < 0x5c)";

// A case lowered as the lifter lowers a straight run of a block: each instruction's own text (C1 fetched
// unless the next x87 instruction replaces it), and where the run can follow the register stack, the form
// with the stack in locals beside it. Inputs with empty and full stacks take the instruction-by-instruction
// form, the others the one in locals, so both meet the processor.
fpu::RunLowering run_lowering(std::function<std::optional<std::string>(const InstructionDetail&, FlagSet, bool)> one) {
    return [one](const std::vector<InstructionDetail>& insns, FlagSet live) -> std::optional<std::string> {
        std::vector<lift::X87RunItem> items;
        for (size_t i = 0; i < insns.size(); ++i) {
            const bool next_replaces = i + 1 < insns.size() && lift::is_x87_family(insns[i + 1].insn.mnemonic) &&
                                       lift::x87_replaces_c1(insns[i + 1].insn.mnemonic);
            const bool keep_c1 = !next_replaces;
            auto text = one(insns[i], live, keep_c1);
            if (!text) return std::nullopt;
            items.push_back({&insns[i], live, keep_c1, "  /* " + intel_text(insns[i].insn) + " */\n", *text});
        }
        // The function-level locals of values handed from one run to the next, set here so the driver's
        // warnings stay quiet. (Inside one block a run only splits at a fault; the hand-over between the
        // runs of different blocks is checked on whole programs by lifter.SynthFp.) The registers a run
        // leaves in those locals reach the context where the function returns.
        return std::string("  long double zr4_k0 = 0, zr4_k1 = 0, zr4_k2 = 0, zr4_k3 = 0, zr4_k4 = 0, zr4_k5 = 0, "
                           "zr4_k6 = 0, zr4_k7 = 0;\n  uint32_t zr4_kt = 8u, zr4_kk = 0u, zr4_kd = 0u;\n") +
               "  (void)zr4_k0; (void)zr4_k1; (void)zr4_k2; (void)zr4_k3; (void)zr4_k4; (void)zr4_k5; (void)zr4_k6;"
               " (void)zr4_k7; (void)zr4_kt; (void)zr4_kk; (void)zr4_kd;\n" +
               lift::lower_x87_run(items, true) + "  " + lift::kX87Flush + "\n";
    };
}

std::optional<std::string> lower_any(const InstructionDetail& insn, FlagSet live, bool keep_c1) {
    if (lift::is_x87_family(insn.insn.mnemonic)) return lift::lower_x87(insn, live, keep_c1);
    if (lift::is_sse_family(insn.insn.mnemonic)) return lift::lower_sse_insn(insn, live);
    if (lift::is_mmx_insn(insn)) return lift::lower_mmx_insn(insn);
    return lift::lower_integer_insn(insn, live);
}

fpu::Family x87_family(const std::string& label, std::vector<fpu::Case> cases) {
    fpu::Family family{label, [](const InstructionDetail& insn, FlagSet live) { return lift::lower_x87(insn, live); },
                       std::move(cases)};
    family.lower_run = run_lowering(lower_any);
    return family;
}

TEST(X87Differential, LoadsConstantsAndStores) {
    std::vector<fpu::Case> cases = {
        // An empty source onto a full stack is both an underflow and an overflow; the processor reports the
        // underflow alone (C1 0), the header's get-then-push reports both (C1 1). Inputs leave that out.
        {"fld %st(0)", "if (!(in->valid >> top_of(in) & 1)) free_st(in, 7);"},
        {"fld %st(3)", "if (!(in->valid >> ((top_of(in) + 3) & 7) & 1)) free_st(in, 7);"}, {"flds (%ebx)", kF32}, {"fldl (%ebx)", kF64}, {"fldt (%ebx)", kLd},
        {"filds (%ebx)", kInt}, {"fildl (%ebx)", kInt}, {"fildll (%ebx)", kInt},
        {"fld1"}, {"fldz"}, {"fldpi"}, {"fldl2e"}, {"fldl2t"}, {"fldlg2"}, {"fldln2"},
        {"fst %st(2)"}, {"fstp %st(2)"}, {"fstp %st(0)"},
        {"fsts (%ebx)"}, {"fstl (%ebx)"}, {"fstps (%ebx)"}, {"fstpl (%ebx)"}, {"fstpt (%ebx)"},
        {"fists (%ebx)"}, {"fistl (%ebx)"}, {"fistps (%ebx)"}, {"fistpl (%ebx)"}, {"fistpll (%ebx)"},
        {"fstps 0x13(%ebx,%ecx,2)", "in->r[ECX] = 0x21;"},
    };
    fpu::run_family(x87_family("x87-moves", std::move(cases)));
}

TEST(X87Differential, Arithmetic) {
    std::vector<fpu::Case> cases;
    for (const char* op : {"add", "sub", "subr", "mul", "div", "divr"}) {
        const std::string f = std::string("f") + op;
        const uint16_t undefined = kArithmeticUndefined;
        cases.push_back({f + " %st(2), %st", "", undefined});
        cases.push_back({f + " %st, %st(2)", "", undefined});
        cases.push_back({f + " %st(0), %st", "", undefined});
        cases.push_back({f + "p %st, %st(3)", "", undefined});
        cases.push_back({f + "p", "", undefined});
        cases.push_back({f + "s (%ebx)", kF32, undefined});
        cases.push_back({f + "l (%ebx)", kF64, undefined});
        cases.push_back({"fi" + std::string(op) + "s (%ebx)", kInt, undefined});
        cases.push_back({"fi" + std::string(op) + "l (%ebx)", kInt, undefined});
    }
    fpu::run_family(x87_family("x87-arith", std::move(cases)));
}

TEST(X87Differential, ValueOperations) {
    const uint16_t u = kArithmeticUndefined;
    std::vector<fpu::Case> cases = {
        {"fabs"}, {"fchs"}, {"fsqrt", "", u}, {"frndint", "", u}, {"f2xm1", "", u},
        {"fscale", "", u}, {"fpatan", "", u}, {"fyl2x", "", u}, {"fyl2xp1", "", u},
        {"fcmovb %st(2), %st"}, {"fcmovbe %st(2), %st"}, {"fcmove %st(2), %st"}, {"fcmovnb %st(2), %st"},
        {"fcmovnbe %st(2), %st"}, {"fcmovne %st(2), %st"}, {"fcmovnu %st(2), %st"}, {"fcmovu %st(2), %st"},
        {"fprem"}, {"fprem1"}, {"fptan"}, {"fsin"}, {"fcos"}, {"fsincos"}, {"fxtract"}, {"fxam"},
    };
    fpu::run_family(x87_family("x87-values", std::move(cases)));
}

TEST(X87Differential, Compares) {
    std::vector<fpu::Case> cases = {
        {"fcom %st(2)"}, {"fcomp %st(2)"}, {"fcompp"}, {"fucom %st(2)"}, {"fucomp %st(2)"}, {"fucompp"},
        {"fcomi %st(2), %st", "", kHostVendorC1}, {"fcomip %st(2), %st", "", kHostVendorC1},
        {"fucomi %st(2), %st", "", kHostVendorC1}, {"fucomip %st(1), %st", "", kHostVendorC1},
        {"fcoms (%ebx)", kF32}, {"fcoml (%ebx)", kF64}, {"fcomps (%ebx)", kF32}, {"fcompl (%ebx)", kF64},
        {"ficoms (%ebx)", kInt}, {"ficoml (%ebx)", kInt}, {"ficomps (%ebx)", kInt}, {"ficompl (%ebx)", kInt},
        {"ftst"},
    };
    fpu::run_family(x87_family("x87-compares", std::move(cases)));
}

TEST(X87Differential, ControlStatusAndEnvironment) {
    std::vector<fpu::Case> cases = {
        {"fldcw (%ebx)", "put16(mem, 0x40, 0x7Fu | (unsigned)(rnd() & 0xF) << 8 | (unsigned)(rnd() & 0x1000));"},
        {"fnstcw (%ebx)"}, {"fnstsw (%ebx)"}, {"fnstsw %ax"},
        {"fxch %st(3)"}, {"fxch"}, {"ffree %st(2)", "", kRoundUpUndefined}, {"fnclex"}, {"fninit"}, {"wait"},
        {"fnstenv (%ebx)", "", 0, kEnvPointers},
        {"fldenv (%ebx)", "put_env(mem, 0x40);"},
        {"fnsave (%ebx)", "", 0, kEnvPointers},
        {"frstor (%ebx)", "put_env(mem, 0x40); for (unsigned i = 0; i < 8; ++i) put_ld(mem, 0x40 + 28 + 10 * i);"},
    };
    fpu::run_family(x87_family("x87-control", std::move(cases)));
}

// Sequences as the lifter emits them, one lowering after the other: the control word a FLDCW loads must
// round the arithmetic after it, a reset must leave the state the following loads see, saved images must
// load back, and the units must hand over between x87, MMX and SSE code.
TEST(X87Differential, Sequences) {
    const std::string control = "put16(mem, 0x40, 0x7Fu | (unsigned)(rnd() % 3 ? 2 + rnd() % 2 : 0) << 8 |"
                                " (unsigned)(rnd() & 3) << 10);";
    const std::string csr = "put32(mem, 0x40, 0x1F80u | (uint32_t)(rnd() & 3) << 13 | (uint32_t)(rnd() & 0x8000));";
    const uint16_t u = kRoundUpUndefined;
    std::vector<fpu::Case> cases = {
        {"fldcw (%ebx); fdivr %st(1), %st; frndint", control, u},
        {"fldcw (%ebx); fld1; fldpi; fdivp; fistpl 0x10(%ebx); fstps 0x14(%ebx)", control, u},
        // The reserved bits of a loaded control word read back as the processor fixes them (bit 6 set,
        // bits 7 and 13-15 clear).
        {"fldcw (%ebx); fnstcw 0x30(%ebx); fld1; fnstenv (%ebx)", "put16(mem, 0x40, (unsigned)rnd() | 0x3Fu);", 0,
         kEnvPointers},
        {"fninit; fld1; fnstsw %ax"},
        {"fninit; fldz; fld1; fxch; fsubrp; wait; fnstsw 0x10(%ebx)"},
        {"fld %st(1); fmul %st(0), %st; fsqrt; fcomip %st(1), %st", "", u},
        {"fnsave (%ebx); frstor (%ebx)", "", 0, kEnvPointers},
        {"fnstenv (%ebx); fldenv (%ebx)", "", 0, kEnvPointers},
        {"movq (%ebx), %mm1; paddw %mm1, %mm1; movq %mm1, 8(%ebx); emms; fldl 8(%ebx); fstpt 0x20(%ebx)", kInt,
         kRoundUpBit},
        {"fld1; movd %ecx, %mm3; fnstsw %ax"},
        {"ldmxcsr (%ebx); addps %xmm2, %xmm1; cvtss2si %xmm1, %eax; stmxcsr 4(%ebx)", csr},
        {"cvtps2pi %xmm1, %mm0; emms; fld1"},
    };
    fpu::run_family(x87_family("x87-sequences", std::move(cases)));
}

// Runs as compiled code has them, where the register stack can live in locals: loads, arithmetic, exchanges,
// compares into flags and into the status word, stores and pops, with integer instructions between them,
// a push onto a register the run itself filled, and a control-word load that ends one run and starts the
// next.
TEST(X87Differential, RunsWithTheStackInLocals) {
    const std::string data = "put_f64(mem, 0x40); put_f32(mem, 0x48); put_int(mem, 0x50);";
    const uint16_t u = kRoundUpUndefined;
    std::vector<fpu::Case> cases = {
        {"fldl (%ebx); fmuls 8(%ebx); fadd %st(1), %st; fxch; fstps 0x18(%ebx); fucomip %st(1), %st; fstp %st(0)", data},
        {"fld %st(1); fld1; fdivrp; fistpl 0x20(%ebx); fnstsw %ax", data, u},
        {"fld1; fchs; fabs; fsqrt; fxch %st(2); fucomp %st(1); fnstsw %ax; ffree %st(3)", data, u},
        {"flds 8(%ebx); addl $4, %ebx; fadds 4(%ebx); fstpl 0x20(%ebx); fldz; fcomps 4(%ebx); fnstsw 0x30(%ebx)", data},
        {"fildl 0x10(%ebx); fld %st(0); fmul %st(2), %st; faddp %st, %st(1); fsubl (%ebx); fistps 0x28(%ebx)", data, u},
        {"fld %st(0); fld %st(0); fld %st(0); fld %st(0); fld %st(0); fcompp; fcompp; fcomp", data},
        {"fldpi; fldl2e; fmulp; fldlg2; fyl2x; fxch; fpatan; fstpt 0x20(%ebx)", data, u},
        {"fld %st(2); fcmovb %st(1), %st; fcomi %st(1), %st; fstp %st(1); fstl 0x30(%ebx)", data, u},
        {"fnstcw 0x30(%ebx); fldcw 0x30(%ebx); fld1; fadd %st(1), %st; fldcw 0x30(%ebx); fistl 0x34(%ebx)", data, u},
        {"fld1; fld1; fstp %st(3); fstp %st(0); fsin; fld1; fscale; f2xm1; fstps 0x30(%ebx)", data, u},
        // A rounding store in the middle of a full stack held in locals: the compiler may keep all eight
        // values on the host stack around it, so the store's own work must not push.
        {"fnclex; faddp; fdivrs 8(%ebx); fsubrp; fsubs 8(%ebx); fistpll 0x20(%ebx); wait; fistpl 0x28(%ebx); "
         "fistpll 0x20(%ebx); fstp %st(0); fstp %st(0); fstpt 0x30(%ebx); fsts 0x38(%ebx)",
         data + " in->valid = 0xFF;", u},
        // Runs that split where the model meets a fault: the next run's check then sends the fault to the
        // instruction-by-instruction form.
        {"fld1; fstp %st(0); fld %st(7); fadd %st(1), %st; fstpl 0x20(%ebx)", data, u},
        {"fld %st(0); fld %st(0); fld %st(0); fld %st(0); fld %st(0); fld %st(0); fld %st(0); fld %st(0); "
         "fstp %st(0); fmul %st(3), %st; fstps 0x30(%ebx)", data, u},
    };
    fpu::run_family(x87_family("x87-runs", std::move(cases)));
}

// Runs that meet a stack fault take the instruction-by-instruction form throughout, arithmetic and stores
// where C1 is not kept included: ST(5) is empty for the last instruction of each. Those forms must stay the
// host's x87 instructions under the guest's control word, whatever the compiler knows of their operands:
// x - x is -0.0 when rounding down, and a double loaded and stored as a float rounds by the x87 rounding
// control and raises its flags in the x87 status word, not in the MXCSR.
TEST(X87Differential, RunsThatMeetAStackFault) {
    const std::string fault = "use_st(in, 0); use_st(in, 1); free_st(in, 5); free_st(in, 7);";
    std::vector<fpu::Case> cases = {
        {"fld1; fsub %st, %st(0); fstpl 8(%ebx); fadd %st(5), %st", fault},
        {"fldl (%ebx); fstps 8(%ebx); fadd %st(5), %st", kF64 + " " + fault},
        {"fldl (%ebx); fstps 8(%ebx); fadd %st(5), %st", kF64 + " in->mxcsr = 0x1FBFu; " + fault},
        {"flds (%ebx); fstl 8(%ebx); fadd %st(5), %st", kF32 + " " + fault},
        {"fildll (%ebx); fmul %st(0), %st; fistpll 8(%ebx); fadd %st(5), %st", kInt + " " + fault},
    };
    fpu::run_family(x87_family("x87-faulting-runs", std::move(cases)));
}

TEST(X87Differential, RunsAroundInstructionsOutsideTheModel) {
    const std::string data = "put_f64(mem, 0x40); put_f32(mem, 0x48); put_int(mem, 0x50);";
    const std::string fault = " use_st(in, 0); use_st(in, 1); use_st(in, 2); free_st(in, 5);";
    const uint16_t u = kRoundUpUndefined;
    std::vector<fpu::Case> cases = {
        {"fld1; fldl (%ebx); fprem; fadd %st(1), %st; fstpl 0x20(%ebx); fstp %st(0)", data, u},
        {"fldl (%ebx); fld1; fxam; fnstsw %ax; faddp; fstpl 0x20(%ebx)", data, u},
        {"fldl (%ebx); fld1; ffree %st(1); fld %st(0); faddp; fstpl 0x20(%ebx)", data, u},
        {"fldl (%ebx); fld1; fnstenv 0x60(%ebx); faddp; fstpl 0x20(%ebx)", data, u, "(o >= 0xac && o < 0xbc)"},
        {"fldl (%ebx); fld1; fnsave 0x60(%ebx); fld1; fstpl 0x20(%ebx)", data, u,
         "(o >= 0xac && o < 0xbc)"},
        {"fld1; fldl (%ebx); fxch; fst %st(2); fucomp %st(2); fnstsw %ax; fistpl 0x20(%ebx)", data, u},
        {"fldl (%ebx); fld %st(0); fstp %st(2); fld1; fxch %st(2); fsubrp %st, %st(2); fstpl 0x20(%ebx)", data, u},
        // Runs that split at a fault in the middle, after pushes and exchanges the first run keeps in locals.
        {"fldl (%ebx); fld1; fxch %st(2); fadd %st(7), %st; fmulp; fstpl 0x20(%ebx); fstp %st(0)", data + fault, u},
        {"fld1; fld %st(2); fstp %st(3); fadd %st(7), %st; fxch %st(3); fstps 0x20(%ebx); faddp", data + fault, u},
        {"fld %st(1); fxch %st(4); fstp %st(0); fsub %st(5), %st; fld1; fdivp %st, %st(4); fistpl 0x20(%ebx)",
         data + fault, u},
        {"fstp %st(0); fld1; fld1; fld1; fadd %st(6), %st; fstp %st(5); fstpl 0x20(%ebx); fcomp %st(3)", data + fault, u},
    };
    fpu::run_family(x87_family("x87-outside-runs", std::move(cases)));
}

}  // namespace
