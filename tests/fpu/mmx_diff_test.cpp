// MMX lowerings against the processor: every two-operand operation from registers and memory, shifts by
// register, memory and immediate counts past the element width, moves to and from general registers and
// memory, the SSE-era forms, MASKMOVQ, EMMS, and the x87 state the transition leaves (TOP, tags, the
// all-ones exponents of written registers).
#include <gtest/gtest.h>

#include "fpu_harness.h"
#include "lift/mmx.h"

namespace {

using namespace tarvex;

const std::string kQword = "put_int(mem, 0x40);";

fpu::Family mmx_family(const std::string& label, std::vector<fpu::Case> cases) {
    return {label, [](const InstructionDetail& insn, FlagSet) { return lift::lower_mmx_insn(insn); },
            std::move(cases), 800};
}

TEST(MmxDifferential, TwoOperandOperations) {
    const char* ops[] = {"paddb", "paddw", "paddd", "paddsb", "paddsw", "paddusb", "paddusw", "psubb", "psubw",
                         "psubd", "psubsb", "psubsw", "psubusb", "psubusw", "pcmpeqb", "pcmpeqw", "pcmpeqd",
                         "pcmpgtb", "pcmpgtw", "pcmpgtd", "pmullw", "pmulhw", "pmulhuw", "pmaddwd", "pand", "pandn",
                         "por", "pxor", "pavgb", "pavgw", "psadbw", "pmaxsw", "pminsw", "pmaxub", "pminub",
                         "punpcklbw", "punpcklwd", "punpckldq", "packsswb", "packssdw", "packuswb", "punpckhbw",
                         "punpckhwd", "punpckhdq"};
    std::vector<fpu::Case> cases;
    for (const char* op : ops) {
        cases.push_back({std::string(op) + " %mm2, %mm1"});
        cases.push_back({std::string(op) + " (%ebx), %mm1", kQword});
    }
    cases.push_back({"paddw %mm1, %mm1"});
    fpu::run_family(mmx_family("mmx-ops", std::move(cases)));
}

TEST(MmxDifferential, Shifts) {
    std::vector<fpu::Case> cases;
    // Register and memory counts over small values and ones past every element width.
    const std::string count = "uint64_t n = rnd() % 4 ? rnd() % 70 : make_int();";
    for (const char* op : {"psllw", "pslld", "psllq", "psrlw", "psrld", "psrlq", "psraw", "psrad"}) {
        // MM2 is data register 2 whatever TOP is.
        cases.push_back({std::string(op) + " %mm2, %mm1", count + " memcpy(in->st[2], &n, 8);"});
        cases.push_back({std::string(op) + " (%ebx), %mm1", count + " put64(mem, 0x40, n);"});
        for (int imm : {0, 1, 7, 15, 16, 20, 31, 32, 63, 64, 255})
            cases.push_back({std::string(op) + " $" + std::to_string(imm) + ", %mm1"});
    }
    fpu::run_family(mmx_family("mmx-shifts", std::move(cases)));
}

TEST(MmxDifferential, MovesAndSseForms) {
    std::vector<fpu::Case> cases = {
        {"movd %ecx, %mm1"}, {"movd (%ebx), %mm1"}, {"movd %mm1, %eax"}, {"movd %mm1, 0x3(%ebx)"},
        {"movq %mm2, %mm1"}, {"movq (%ebx), %mm1"}, {"movq %mm1, 0x5(%ebx)"}, {"movntq %mm1, (%ebx)"},
        {"pshufw $0x1b, %mm2, %mm1"}, {"pshufw $0xe4, (%ebx), %mm1"},
        {"pextrw $0, %mm3, %eax"}, {"pextrw $6, %mm3, %eax"}, {"pextrw $3, %mm3, %esi"},
        {"pinsrw $1, %ecx, %mm1"}, {"pinsrw $7, %ecx, %mm1"}, {"pinsrw $2, (%ebx), %mm1"},
        {"pmovmskb %mm1, %eax"},
        {"maskmovq %mm2, %mm1", "in->r[EDI] = BUF + 0x80u + (uint32_t)(rnd() % 64);"},
        // EMMS follows MMX code, which leaves TOP 0; from another TOP some hosts reset it where the guest's
        // processor keeps it.
        {"emms", "in->fsw &= (uint16_t)~0x3800u;"},
    };
    fpu::run_family(mmx_family("mmx-moves", std::move(cases)));
}

}  // namespace
