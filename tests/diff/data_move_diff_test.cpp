// Data movement and flag-register instructions through the processor harness: the sign extensions,
// MOVSX/MOVZX, register and memory XCHG, XLAT, LAHF/SAHF, the flag-only instructions, and SETcc and CMOVcc
// on all sixteen conditions (the random sweep gives every flag combination). The stack forms (PUSHAD,
// POPAD, PUSHFD, POPFD, ENTER, LEAVE) have no 64-bit encoding the oracle could run; the synthetic games
// and the lifter's text tests cover them.
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/function.h"

namespace {

using namespace tarvex;

diff::Family data_move_family() {
    const char* kMemory = "s->r[EBX] = BUF + 0x101; put32(mem, 0x101, x); s->r[ECX] = y;";
    std::vector<diff::Case> cases;
    for (const char* text : {"cbtw", "cwtl", "cwtd", "cltd", "movsbl %al, %ecx", "movswl %ax, %ecx", "movzbl %ah, %ecx",
                             "movzwl %ax, %ecx", "movsbw %ch, %ax", "movzbw %al, %cx", "xchgl %eax, %ecx",
                             "xchgw %ax, %cx", "xchgb %ah, %cl", "lahf"})
        cases.push_back({text});
    for (const char* text : {"movsbl 1(%ebx), %eax", "movzwl 1(%ebx), %eax", "xchgl %ecx, 1(%ebx)", "xchgb 1(%ebx), %ch"})
        cases.push_back({text, kMemory});
    // XLAT reads [EBX + AL]; the host needs the 32-bit address size to use EBX.
    diff::Case xlat("xlat", "s->r[EBX] = BUF + 0x10; s->r[EAX] = x;");
    xlat.host_text = "addr32 xlat";
    cases.push_back(xlat);
    const FlagSet kFive = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF;
    cases.push_back({"sahf", "s->r[EAX] = x;", "0", kFive});
    for (const char* text : {"clc", "stc", "cmc"}) cases.push_back({text, "", "0", kFlagCF});
    for (const char* text : {"cld", "std"}) cases.push_back({text, "", "0", kFlagDF});
    for (const char* cc : {"o", "no", "b", "ae", "e", "ne", "be", "a", "s", "ns", "p", "np", "l", "ge", "le", "g"}) {
        cases.push_back({std::string("set") + cc + " %cl"});
        cases.push_back({std::string("cmov") + cc + "l %ecx, %eax"});
        cases.push_back({std::string("cmov") + cc + "w %cx, %ax"});
    }
    cases.push_back({"setne 1(%ebx)", kMemory});
    cases.push_back({"cmovbl 1(%ebx), %eax", kMemory});

    diff::Family family;
    family.label = "data_move";
    family.lower = [](const InstructionDetail& insn, FlagSet live) { return lift::lower_integer_insn(insn, live); };
    family.cases = cases;
    family.random_runs = 400;
    family.random_df = true;
    return family;
}

TEST(DataMoveDifferential, AgreesWithTheProcessorClang) { diff::run_family(data_move_family(), diff::clang_compiler()); }
TEST(DataMoveDifferential, AgreesWithTheProcessorGcc) { diff::run_family(data_move_family(), diff::gcc_compiler()); }

}  // namespace
