// The plain ALU lowerings through the same harness: register, high-byte, immediate and memory forms of
// every operation and width, with the liveness variants (a lowering with fewer flags live must agree on
// what is live and write nothing else).
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/alu.h"

namespace {

using namespace tarvex;

// The six arithmetic status flags; two-operand operations and NEG write all of them, so this is
// also their write set.
const FlagSet kSix = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;

// Builds 135 cases: for each of three widths, nine binary operations in register, store-to-memory,
// load-from-memory and immediate forms (36), plus four unary operations in register and memory
// forms (8), then three extra cases.
diff::Family alu_family() {
    std::vector<diff::Case> cases;
    const char* kMemory = "s->r[EBX] = BUF + 0x101; put32(mem, 0x101, x); s->r[ECX] = y;";
    struct Width {
        const char* suffix;
        const char* eax;
        const char* ecx;
    };
    const Width widths[] = {{"b", "%al", "%cl"}, {"w", "%ax", "%cx"}, {"l", "%eax", "%ecx"}};
    for (const Width& w : widths) {
        const std::string s = w.suffix;
        for (const char* op : {"add", "adc", "sub", "sbb", "cmp", "and", "or", "xor", "test"}) {
            const std::string name = op;
            const bool logic = name == "and" || name == "or" || name == "xor" || name == "test";
            // A logic operation leaves AF undefined, so its bit (0x10) is passed as the mask to
            // ignore when comparing; every other case passes 0.
            const char* undefined = logic ? "0x10u" : "0";  // AF after a logic operation
            cases.push_back({std::string(op) + s + " " + w.ecx + ", " + w.eax, "s->r[EAX] = x; s->r[ECX] = y;", undefined, kSix});
            cases.push_back({std::string(op) + s + " " + w.ecx + ", 1(%ebx)", kMemory, undefined, kSix});
            cases.push_back({std::string(op) + s + " 1(%ebx), " + w.ecx, kMemory, undefined, kSix});
            cases.push_back({std::string(op) + s + " $0x5a, " + w.eax, "s->r[EAX] = x;", undefined, kSix});
        }
        for (const char* op : {"inc", "dec", "neg", "not"}) {
            // INC and DEC write every flag but CF; NEG (second letter 'e') writes all six; NOT,
            // the remaining case, writes none.
            const FlagSet writes = op[0] == 'i' || op[0] == 'd' ? static_cast<FlagSet>(kSix & ~kFlagCF)
                                   : op[1] == 'e'               ? kSix
                                                                : FlagSet{0};
            cases.push_back({std::string(op) + s + " " + w.eax, "s->r[EAX] = x;", "0", writes});
            cases.push_back({std::string(op) + s + " 1(%ebx)", kMemory, "0", writes});
        }
    }
    // High-byte registers (CH, AH), which the width loop never produces.
    cases.push_back({"addb %ch, %ah", "s->r[EAX] = x; s->r[ECX] = y;", "0", kSix});
    cases.push_back({"sbbb %dh, 0x7f(%ebx)", "s->r[EBX] = BUF + 0x10; put8(mem, 0x8f, x); s->r[EDX] = y;", "0", kSix});
    // A negative immediate, which the 0x5a cases never cover.
    cases.push_back({"subl $-1, %eax", "s->r[EAX] = x;", "0", kSix});

    diff::Family family;
    family.label = "alu";
    // Mnemonics that alu_op_of maps go to the binary lowering; anything else, here INC, DEC, NEG
    // and NOT, goes to the unary one.
    family.lower = [](const InstructionDetail& insn, FlagSet live) -> std::optional<std::string> {
        if (auto op = lift::alu_op_of(insn.insn.mnemonic)) return lift::lower_alu(insn, live, *op);
        return lift::lower_unary(insn, live);
    };
    family.cases = cases;
    family.random_runs = 1000;
    return family;
}

TEST(AluDifferential, AgreesWithTheProcessorClang) { diff::run_family(alu_family(), diff::clang_compiler()); }
TEST(AluDifferential, AgreesWithTheProcessorGcc) { diff::run_family(alu_family(), diff::gcc_compiler()); }

}  // namespace
