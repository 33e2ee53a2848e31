// SSE lowerings against the processor: packed and scalar arithmetic over corner lanes (NaN operand order
// in MIN and MAX included) under every MXCSR rounding mode with and without flush-to-zero, compares and
// their predicates, COMISS/UCOMISS flags, logic, moves, shuffles, conversions with the MMX transition,
// MXCSR access, and the general-protection fault of aligned forms on misaligned addresses.
#include <gtest/gtest.h>

#include "fpu_harness.h"
#include "lift/locals.h"
#include "lift/sse.h"

namespace {

using namespace tarvex;

// Four corner lanes at EBX (BUF + 0x40, aligned).
const std::string kPacked = "{ for (unsigned i = 0; i < 4; ++i) put_f32(mem, 0x40 + 4 * i); }";
const std::string kScalar = "put_f32(mem, 0x40);";
// One input in four moves the operand off its 16-byte boundary.
const std::string kMisalign = " if (rnd() % 4 == 0) in->r[EBX] += 4 + 4 * (unsigned)(rnd() % 3);";

fpu::Family sse_family(const std::string& label, std::vector<fpu::Case> cases) {
    return {label, [](const InstructionDetail& insn, FlagSet live) { return lift::lower_sse_insn(insn, live); },
            std::move(cases)};
}

TEST(SseDifferential, Arithmetic) {
    std::vector<fpu::Case> cases;
    for (const char* op : {"add", "sub", "mul", "div", "min", "max", "sqrt", "rcp", "rsqrt"}) {
        const std::string ps = std::string(op) + "ps", ss = std::string(op) + "ss";
        cases.push_back({ps + " %xmm2, %xmm1"});
        cases.push_back({ps + " (%ebx), %xmm1", kPacked});
        cases.push_back({ss + " %xmm2, %xmm1"});
        cases.push_back({ss + " (%ebx), %xmm1", kScalar});
    }
    cases.push_back({"addps %xmm1, %xmm1"});
    cases.push_back({"minps 0x10(%ebx,%ecx,1), %xmm3", kPacked + " in->r[ECX] = 0x30;"});
    cases.push_back({"maxps (%ebx), %xmm1", kPacked + kMisalign, 0, "", true});
    cases.push_back({"mulss 0x3(%ebx), %xmm1", "put_f32(mem, 0x43);"});
    fpu::run_family(sse_family("sse-arith", std::move(cases)));
}

TEST(SseDifferential, ComparesAndLogic) {
    std::vector<fpu::Case> cases;
    for (int p = 0; p < 8; ++p) {
        cases.push_back({"cmpps $" + std::to_string(p) + ", %xmm2, %xmm1"});
        cases.push_back({"cmpss $" + std::to_string(p) + ", %xmm2, %xmm1"});
    }
    cases.push_back({"cmpps $1, (%ebx), %xmm1", kPacked});
    cases.push_back({"cmpss $6, (%ebx), %xmm1", kScalar});
    cases.push_back({"cmpps $0x0c, %xmm2, %xmm1"});
    for (const char* op : {"comiss", "ucomiss"}) {
        cases.push_back({std::string(op) + " %xmm2, %xmm1"});
        cases.push_back({std::string(op) + " (%ebx), %xmm1", kScalar});
    }
    for (const char* op : {"andps", "andnps", "orps", "xorps"}) {
        cases.push_back({std::string(op) + " %xmm2, %xmm1"});
        cases.push_back({std::string(op) + " (%ebx), %xmm1", kPacked + kMisalign, 0, "", true});
    }
    cases.push_back({"xorps %xmm1, %xmm1"});
    fpu::run_family(sse_family("sse-compare", std::move(cases)));
}

TEST(SseDifferential, MovesAndShuffles) {
    std::vector<fpu::Case> cases = {
        {"movaps %xmm2, %xmm1"},
        {"movaps (%ebx), %xmm1", kPacked + kMisalign, 0, "", true},
        {"movaps %xmm1, (%ebx)", kMisalign, 0, "", true},
        {"movntps %xmm1, (%ebx)", kMisalign, 0, "", true},
        {"movups %xmm2, %xmm1"}, {"movups 0x5(%ebx), %xmm1"}, {"movups %xmm1, 0x7(%ebx)"},
        {"movss %xmm3, %xmm2"}, {"movss (%ebx), %xmm2"}, {"movss %xmm2, 0x1(%ebx)"},
        {"movlps (%ebx), %xmm1"}, {"movhps (%ebx), %xmm1"}, {"movlps %xmm1, 0x3(%ebx)"}, {"movhps %xmm1, (%ebx)"},
        {"movhlps %xmm2, %xmm1"}, {"movlhps %xmm2, %xmm1"},
        {"movmskps %xmm1, %eax"}, {"movmskps %xmm2, %esi"},
        {"unpcklps %xmm2, %xmm1"}, {"unpckhps %xmm2, %xmm1"}, {"unpcklps (%ebx), %xmm1", kPacked},
        {"shufps $0x1b, %xmm1, %xmm1"}, {"shufps $0xe4, %xmm2, %xmm1"}, {"shufps $0x9c, %xmm2, %xmm1"},
        {"shufps $0x4e, (%ebx), %xmm1", kPacked + kMisalign, 0, "", true},
    };
    fpu::run_family(sse_family("sse-moves", std::move(cases)));
}

TEST(SseDifferential, ConversionsAndControl) {
    // Integers near the float and int32 limits, and floats around them, in the low lanes and at EBX.
    const std::string ints = "in->r[ECX] = (uint32_t)make_int(); put32(mem, 0x40, (uint32_t)make_int());";
    std::vector<fpu::Case> cases = {
        {"cvtpi2ps %mm1, %xmm1"}, {"cvtpi2ps (%ebx), %xmm1", "put_int(mem, 0x40);"},
        {"cvtps2pi %xmm2, %mm1"}, {"cvtps2pi (%ebx), %mm1", "put_f32(mem, 0x40); put_f32(mem, 0x44);"},
        {"cvttps2pi %xmm2, %mm3"}, {"cvttps2pi (%ebx), %mm3", "put_f32(mem, 0x40); put_f32(mem, 0x44);"},
        {"cvtsi2ss %ecx, %xmm1", ints}, {"cvtsi2ss (%ebx), %xmm1", ints},
        {"cvtss2si %xmm2, %eax"}, {"cvtss2si (%ebx), %edx", kScalar},
        {"cvttss2si %xmm2, %eax"}, {"cvttss2si (%ebx), %edx", kScalar},
        // Rounding mode, flush-to-zero and flags; one value in eight sets a reserved bit (not bit 17, which
        // some hosts implement as their own misaligned-access mask).
        {"ldmxcsr (%ebx)",
         "put32(mem, 0x40, 0x1F80u | (uint32_t)(rnd() & 0x803F) | (uint32_t)(rnd() & 3) << 13 |"
         " (rnd() % 8 == 0 ? 1u << (18 + rnd() % 14) : 0u));",
         0, "", true},
        {"stmxcsr (%ebx)"}, {"stmxcsr 0x2(%ebx)"},
        {"sfence"}, {"prefetchnta (%ebx)"}, {"prefetcht0 (%ebx)"}, {"prefetcht1 (%ebx)"}, {"prefetcht2 (%ebx)"},
    };
    fpu::run_family(sse_family("sse-convert", std::move(cases)));
}

// Several instructions in one generated function, the registers in locals as the function lifter keeps
// them: an operation that reads the MXCSR stays between the LDMXCSR before it and the one after it, and
// one whose result is overwritten still sets the flags a later STMXCSR reads.
TEST(SseDifferential, MxcsrAcrossAFunction) {
    // A rounding mode (and flush-to-zero) at EBX, the default MXCSR after it; a lane 0 with a fraction
    // half the time, so the rounding shows in the result.
    const std::string modes =
        "put32(mem, 0x40, 0x1F80u | (uint32_t)(rnd() & 3) << 13 | (uint32_t)(rnd() & 1) << 15);"
        " put32(mem, 0x44, 0x1F80u);"
        " if (rnd() & 1) { static const uint32_t f[] = {0x3FC00000u, 0xC0200000u, 0x3E99999Au, 0x4B7FFFFFu};"
        " in->xmm[2][0] = f[rnd() % 4]; }";
    const std::string ints = " in->r[ECX] = (uint32_t)make_int();";
    std::vector<fpu::Case> cases = {
        {"ldmxcsr (%ebx); cvtss2si %xmm2, %eax; ldmxcsr 4(%ebx)", modes},
        {"ldmxcsr (%ebx); cvttss2si %xmm2, %eax; ldmxcsr 4(%ebx)", modes},
        {"ldmxcsr (%ebx); cvtsi2ss %ecx, %xmm1; ldmxcsr 4(%ebx)", modes + ints},
        {"ldmxcsr (%ebx); sqrtss %xmm2, %xmm1; ldmxcsr 4(%ebx)", modes},
        {"ldmxcsr (%ebx); cmpps $1, %xmm2, %xmm1; ldmxcsr 4(%ebx)", modes},
        {"cvtss2si %xmm2, %eax; stmxcsr (%ebx)"},
        {"sqrtps %xmm2, %xmm1; xorps %xmm1, %xmm1; stmxcsr (%ebx)"},
        {"sqrtss %xmm2, %xmm1; xorps %xmm1, %xmm1; stmxcsr (%ebx)"},
        {"cmpps $1, %xmm2, %xmm1; xorps %xmm1, %xmm1; stmxcsr (%ebx)"},
        {"cmpss $0, %xmm2, %xmm1; xorps %xmm1, %xmm1; stmxcsr (%ebx)"},
        {"cvtsi2ss %ecx, %xmm1; xorps %xmm1, %xmm1; stmxcsr (%ebx)", ints},
        {"cvtpi2ps %mm1, %xmm1; xorps %xmm1, %xmm1; stmxcsr (%ebx)"},
        {"cvttss2si %xmm2, %eax; cvttss2si %xmm3, %eax; stmxcsr (%ebx)"},
    };
    fpu::Family family = sse_family("sse-function", std::move(cases));
    family.lower_run = [](const std::vector<InstructionDetail>& run, FlagSet live) -> std::optional<std::string> {
        std::string body;
        for (const auto& insn : run) {
            const auto text = lift::lower_sse_insn(insn, live);
            if (!text) return std::nullopt;
            body += *text;
        }
        return lift::keep_registers_in_locals(body + "  return;\n", live);
    };
    fpu::run_family(family);
}

}  // namespace
