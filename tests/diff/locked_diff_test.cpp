// Locked read-modify-writes, exchanges and bit tests against the processor (single-threaded: the
// results and flags of the atomic forms must equal those of the processor's own locked instructions).
// Memory operands sit at unaligned addresses that stay inside one cache line; compare-exchanges meet the
// expected value half of the time; register bit offsets reach words below and above the operand.
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/locked.h"

namespace {

using namespace tarvex;

const FlagSet kSix = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;
const FlagSet kNoCarry = kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;
// Bit tests define only CF; the processor documentation leaves OF, SF, ZF, AF and PF undefined.
const char* kBitTestUndefined = "0x8D4u";

const char* kMemory = "s->r[EBX] = BUF + 0x101; put32(mem, 0x101, x); s->r[ECX] = y;";
// The accumulator equals the memory operand half of the time.
const char* kCompareExchange = "s->r[EBX] = BUF + 0x101; put32(mem, 0x101, x); s->r[ECX] = y;"
                               " s->r[EAX] = (rnd() & 1) ? x : (uint32_t)rnd();";
const char* kCompareExchange8 = "s->r[EBX] = BUF + 0x108; put32(mem, 0x108, x); put32(mem, 0x10C, y);"
                                " if (rnd() & 1) { s->r[EAX] = x; s->r[EDX] = y; }";
// A signed bit offset of -256..255 from a word in the middle of the buffer; the 16-bit forms take only CX.
const char* kBitOffset = "s->r[EBX] = BUF + 0x200; s->r[ECX] = (uint32_t)((int32_t)(y % 512u) - 256);";
const char* kBitOffset16 = "s->r[EBX] = BUF + 0x200; s->r[ECX] = (y & 0xFFFF0000u) | (uint16_t)((int32_t)(y % 512u) - 256);";

diff::Family locked_family() {
    std::vector<diff::Case> cases;
    struct Width {
        const char* suffix;
        const char* ecx;
    };
    const Width widths[] = {{"b", "%cl"}, {"w", "%cx"}, {"l", "%ecx"}};
    for (const Width& w : widths) {
        const std::string s = w.suffix, r = w.ecx;
        for (const char* op : {"add", "adc", "sub", "sbb"})
            cases.push_back({std::string("lock ") + op + s + " " + r + ", (%ebx)", kMemory, "0", kSix});
        for (const char* op : {"and", "or", "xor"})
            cases.push_back({std::string("lock ") + op + s + " " + r + ", (%ebx)", kMemory, "0x10u", kSix});
        cases.push_back({"lock addl $-3, (%ebx)", kMemory, "0", kSix});
        cases.push_back({"lock inc" + s + " (%ebx)", kMemory, "0", kNoCarry});
        cases.push_back({"lock dec" + s + " (%ebx)", kMemory, "0", kNoCarry});
        cases.push_back({"lock neg" + s + " (%ebx)", kMemory, "0", kSix});
        cases.push_back({"lock not" + s + " (%ebx)", kMemory});
        cases.push_back({"lock xadd" + s + " " + r + ", (%ebx)", kMemory, "0", kSix});
        cases.push_back({"lock cmpxchg" + s + " " + r + ", (%ebx)", kCompareExchange, "0", kSix});
        cases.push_back({"xchg" + s + " " + r + ", (%ebx)", kMemory});
        cases.push_back({"lock xchg" + s + " " + r + ", (%ebx)", kMemory});
        // Plain forms.
        cases.push_back({"xadd" + s + " " + r + ", (%ebx)", kMemory, "0", kSix});
        cases.push_back({"cmpxchg" + s + " " + r + ", (%ebx)", kCompareExchange, "0", kSix});
    }
    cases.push_back({"lock cmpxchg8b (%ebx)", kCompareExchange8, "0", kFlagZF});
    cases.push_back({"cmpxchg8b (%ebx)", kCompareExchange8, "0", kFlagZF});
    cases.push_back({"xchgb %dh, (%ebx)", "s->r[EBX] = BUF + 0x101; put32(mem, 0x101, x); s->r[EDX] = y;"});
    cases.push_back({"xaddl %ecx, %edx", "s->r[EDX] = x; s->r[ECX] = y;", "0", kSix});
    cases.push_back({"xaddl %eax, %eax", "s->r[EAX] = x;", "0", kSix});
    cases.push_back({"xaddb %ch, %dl", "s->r[EDX] = x; s->r[ECX] = y;", "0", kSix});
    cases.push_back({"cmpxchgl %ecx, %edx", "s->r[EDX] = x; s->r[ECX] = y; s->r[EAX] = (rnd() & 1) ? x : y;", "0", kSix});
    cases.push_back({"cmpxchgl %eax, %edx", "s->r[EDX] = x; s->r[EAX] = (rnd() & 1) ? x : y;", "0", kSix});
    cases.push_back({"cmpxchgw %cx, %ax", "s->r[EAX] = x; s->r[ECX] = y;", "0", kSix});
    cases.push_back({"cmpxchgb %ch, %dl", "s->r[EDX] = x; s->r[ECX] = y; s->r[EAX] = (rnd() & 1) ? x : y;", "0", kSix});

    for (const char* op : {"bt", "bts", "btr", "btc"}) {
        const std::string o = op;
        cases.push_back({o + "l %ecx, %eax", "s->r[EAX] = x; s->r[ECX] = y;", kBitTestUndefined, kFlagCF});
        cases.push_back({o + "w %cx, %ax", "s->r[EAX] = x; s->r[ECX] = y;", kBitTestUndefined, kFlagCF});
        cases.push_back({o + "l $33, %edx", "s->r[EDX] = x;", kBitTestUndefined, kFlagCF});
        cases.push_back({o + "w $13, %dx", "s->r[EDX] = x;", kBitTestUndefined, kFlagCF});
        cases.push_back({o + "l %ecx, (%ebx)", kBitOffset, kBitTestUndefined, kFlagCF});
        cases.push_back({o + "w %cx, (%ebx)", kBitOffset16, kBitTestUndefined, kFlagCF});
        cases.push_back({o + "l $70, 1(%ebx)", "s->r[EBX] = BUF + 0x200;", kBitTestUndefined, kFlagCF});
        if (o != "bt") {
            cases.push_back({"lock " + o + "l %ecx, (%ebx)", kBitOffset, kBitTestUndefined, kFlagCF});
            cases.push_back({"lock " + o + "w %cx, (%ebx)", kBitOffset16, kBitTestUndefined, kFlagCF});
            cases.push_back({"lock " + o + "l $31, 4(%ebx)", "s->r[EBX] = BUF + 0x200;", kBitTestUndefined, kFlagCF});
        }
    }

    diff::Family family;
    family.label = "locked";
    family.lower = [](const InstructionDetail& insn, FlagSet live) { return tarvex::lift::lower_locked_family(insn, live); };
    family.cases = cases;
    family.random_runs = 1500;
    return family;
}

TEST(LockedDifferential, AgreesWithTheProcessorClang) { diff::run_family(locked_family(), diff::clang_compiler()); }
TEST(LockedDifferential, AgreesWithTheProcessorGcc) { diff::run_family(locked_family(), diff::gcc_compiler()); }

}  // namespace
