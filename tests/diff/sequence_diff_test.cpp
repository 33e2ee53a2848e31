// Whole guest functions through the function lifter: short sequences in which later instructions read
// the flags of earlier ones (ADC, SBB, RCL, SETcc, CMOVcc), so the lowerings run with the live-after
// masks that flag liveness computes. Each must agree with the processor, and with the same instructions
// lowered with every flag live.
#include <gtest/gtest.h>

#include "diff_harness.h"

namespace {

diff::Family sequence_family() {
    const char* kRegs = "s->r[EAX] = x; s->r[ECX] = y;";
    const char* kMemory = "s->r[EAX] = x; s->r[ECX] = y; s->r[EBX] = BUF + 0x105; put32(mem, 0x105, x ^ y);";
    const char* kStrings = "s->r[EAX] = x; s->r[ESI] = BUF + 0x100 + (x & 0x3F); s->r[EDI] = BUF + 0x200 + (y & 0x3F);"
                           " s->r[ECX] = y % 33u; memcpy(mem + (s->r[EDI] - BUF), mem + (s->r[ESI] - BUF), (x >> 8) % 140u);";
    const char* kLong = "s->r[EAX] = x; s->r[ECX] = y >> (rnd() % 32u); if (!s->r[ECX]) s->r[ECX] = 7u;"
                        " s->r[EBX] = (uint32_t)rnd() | 1u; s->r[ESI] = rnd();";
    std::vector<diff::Case> cases = {
        {"shll %cl, %eax; adcl $0, %edx; setc %bl; sets %bh", kRegs},
        {"shrl $1, %eax; seto %bl; rcrl %cl, %edx; setc %bh", kRegs},
        {"sarw %cl, %ax; sbbl %esi, %esi; setz %bl", kRegs},
        {"rcll %cl, %eax; rcrb $1, %dl; setc %bl", kRegs},
        {"roll %cl, %eax; setc %bl; rorb $1, %dh; seto %bh", kRegs},
        {"shldl %cl, %edx, %eax; setc %bl; sets %bh; cmovz %ecx, %edi", kRegs},
        {"shrdw $5, %dx, %ax; setp %bl; setc %bh", kRegs},
        {"mull %ecx; setc %bl; seto %bh", kRegs},
        {"imull %ecx, %eax; cmovo %edx, %esi; setc %bl", kRegs},
        {"imulb %cl; setc %bl", kRegs},
        {"divl %ecx; movl $7, %ebx", "s->r[EAX] = x; s->r[ECX] = y | 1u; s->r[EDX] = s->r[EDX] % (y | 1u);"},
        {"btl %ecx, %eax; adcl $0, %esi; btsl $3, %edx; sbbl %edi, %edi", kRegs},
        {"btrl %ecx, (%ebx); setc %dl; btcw %cx, (%ebx); cmovc %eax, %esi",
         "s->r[EBX] = BUF + 0x200; s->r[ECX] = (uint32_t)((int32_t)(y % 256u) - 128); s->r[EAX] = x;"},
        {"lock xaddl %ecx, (%ebx); cmovs %ecx, %edi; setc %dl", kMemory},
        {"lock cmpxchgl %ecx, (%ebx); setz %dl; sbbl %esi, %esi",
         "s->r[EBX] = BUF + 0x105; put32(mem, 0x105, x); s->r[ECX] = y; s->r[EAX] = (rnd() & 1) ? x : y;"},
        {"cmpxchgl %ecx, %edx; setz %bl; setl %bh", "s->r[EDX] = x; s->r[ECX] = y; s->r[EAX] = (rnd() & 1) ? x : y;"},
        {"lock subl %ecx, (%ebx); setb %dl; lock incl (%ebx); seto %dh", kMemory},
        {"lock sbbw %cx, (%ebx); setbe %dl; lock negb 1(%ebx); setc %dh", kMemory},
        {"cmpl %ecx, %eax; repe cmpsb %es:(%edi), (%esi); setz %bl; setc %bh", kStrings},
        {"cmpl %ecx, %eax; repne scasb %es:(%edi), %al; setz %bl; setc %bh", kStrings},
        {"rep movsl (%esi), %es:(%edi); cmpsw %es:(%edi), (%esi); setg %bl", kStrings},
        {"incl %eax; adcl $0, %edx; setc %bl", kRegs},
        // Long divisions (two DIVs by one register, the second dividing the first one's remainder): with
        // the first step's quotient and remainder read between the steps, the low half from another
        // register, from EAX itself, from the divisor, or from the first quotient; divisors of every size.
        {"xorl %edx, %edx; divl %ecx; movl %eax, %esi; movl %ebx, %eax; divl %ecx", kLong},
        {"movl $0, %edx; divl %ecx; movl %edx, %edi; movl %eax, %ebp; movl %esi, %eax; divl %ecx", kLong},
        {"subl %edx, %edx; movl %eax, %esi; divl %ecx; movl %esi, %eax; divl %ecx", kLong},
        {"xorl %edx, %edx; movl %ebx, %esi; divl %ecx; movl %ecx, %eax; divl %ecx", kLong},
        {"xorl %edx, %edx; divl %ecx; movl %eax, %edi; divl %ecx", kLong},
        {"xorl %edx, %edx; divl %ecx; movl %ecx, %esi; movl %esi, %ecx; movl %ebx, %eax; divl %ecx", kLong},
    };
    diff::Family family;
    family.label = "sequence";
    family.whole_function = true;
    for (auto& c : cases) {
        c.undefined = "0x8D5u";  // nothing reads the flags after the return
        family.cases.push_back(c);
    }
    family.random_runs = 2000;
    family.random_df = true;
    return family;
}

TEST(SequenceDifferential, LiftedFunctionsAgreeWithTheProcessorClang) {
    diff::run_family(sequence_family(), diff::clang_compiler());
}
TEST(SequenceDifferential, LiftedFunctionsAgreeWithTheProcessorGcc) {
    diff::run_family(sequence_family(), diff::gcc_compiler());
}

}  // namespace
