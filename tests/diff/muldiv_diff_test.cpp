// Multiplies and divides against the processor: the one-operand forms on AL/AX/EAX (register, high-byte
// and memory sources), the two- and three-operand IMUL with 8- and 32-bit immediates, and DIV/IDIV with
// dividends steered so that both fitting quotients and the processor's divide errors (zero divisor,
// quotient overflow, the most negative dividend by -1) occur often. A divide error must leave through
// zr4_unimpl with "divide error" at the instruction's address and change nothing.
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/muldiv.h"

namespace {

using namespace tarvex;

const char* kMulUndefined = "0xD4u";   // SF ZF AF PF
const char* kDivUndefined = "0x8D5u";  // every arithmetic flag
const FlagSet kMulWrites = kFlagCF | kFlagOF;

// Half of the inputs get a high dividend part below the divisor (unsigned) or the sign extension of the
// low part (signed), so the quotient fits.
std::string divide_setup(unsigned w, bool is_signed, const std::string& divisor_store) {
    std::string s = "s->r[EAX] = x; s->r[ECX] = y; " + divisor_store;
    const std::string fit = is_signed ? "rnd() & 1" : "rnd() & 1";
    if (w == 8) {
        s += is_signed ? " if (" + fit + ") s->r[EAX] = (s->r[EAX] & 0xFFFF0000u) | (uint16_t)(int8_t)s->r[EAX];"
                       : " if (" + fit + ") s->r[EAX] = (s->r[EAX] & 0xFFFF00FFu) | ((((s->r[EAX] >> 8) & 0xFFu) % "
                                         "((y & 0xFFu) ? (y & 0xFFu) : 1u)) << 8);";
    } else if (w == 16) {
        s += is_signed ? " if (" + fit + ") s->r[EDX] = (s->r[EDX] & 0xFFFF0000u) | (uint16_t)((int16_t)x >> 15);"
                       : " if (" + fit + ") s->r[EDX] = (s->r[EDX] & 0xFFFF0000u) | ((s->r[EDX] & 0xFFFFu) % "
                                         "((y & 0xFFFFu) ? (y & 0xFFFFu) : 1u));";
    } else {
        s += is_signed ? " if (" + fit + ") s->r[EDX] = (uint32_t)((int32_t)x >> 31);"
                       : " if (" + fit + ") s->r[EDX] = s->r[EDX] % (y ? y : 1u);";
    }
    return s;
}

diff::Family muldiv_family() {
    std::vector<diff::Case> cases;
    for (const char* op : {"mul", "imul"}) {
        const std::string o = op;
        cases.push_back({o + "b %cl", "s->r[EAX] = x; s->r[ECX] = y;", kMulUndefined, kMulWrites});
        cases.push_back({o + "b %ch", "s->r[EAX] = x; s->r[ECX] = y << 8 | y >> 24;", kMulUndefined, kMulWrites});
        cases.push_back({o + "b %ah", "s->r[EAX] = x ^ (y << 8);", kMulUndefined, kMulWrites});
        cases.push_back({o + "w %cx", "s->r[EAX] = x; s->r[ECX] = y;", kMulUndefined, kMulWrites});
        cases.push_back({o + "l %ecx", "s->r[EAX] = x; s->r[ECX] = y;", kMulUndefined, kMulWrites});
        cases.push_back({o + "l %eax", "s->r[EAX] = x;", kMulUndefined, kMulWrites});
        cases.push_back({o + "l 3(%ebx)", "s->r[EAX] = x; s->r[EBX] = BUF + 0x40; put32(mem, 0x43, y);", kMulUndefined,
                         kMulWrites});
        cases.push_back({o + "w -2(%ebx)", "s->r[EAX] = x; s->r[EBX] = BUF + 0x40; put16(mem, 0x3E, y);", kMulUndefined,
                         kMulWrites});
    }
    cases.push_back({"imulw %cx, %dx", "s->r[EDX] = x; s->r[ECX] = y;", kMulUndefined, kMulWrites});
    cases.push_back({"imull %ecx, %edx", "s->r[EDX] = x; s->r[ECX] = y;", kMulUndefined, kMulWrites});
    cases.push_back({"imull %edx, %edx", "s->r[EDX] = x;", kMulUndefined, kMulWrites});
    cases.push_back({"imull 8(%ebx), %esi", "s->r[ESI] = x; s->r[EBX] = BUF + 0x80; put32(mem, 0x88, y);",
                     kMulUndefined, kMulWrites});
    cases.push_back({"imull $-5, %ecx, %eax", "s->r[ECX] = x;", kMulUndefined, kMulWrites});
    cases.push_back({"imull $0x12345, %ecx, %eax", "s->r[ECX] = x;", kMulUndefined, kMulWrites});
    cases.push_back({"imulw $-300, %cx, %dx", "s->r[ECX] = x; s->r[EDX] = y;", kMulUndefined, kMulWrites});
    cases.push_back({"imulw $127, %cx, %cx", "s->r[ECX] = x;", kMulUndefined, kMulWrites});
    cases.push_back({"imull $0x7fffffff, (%ebx), %edi", "s->r[EBX] = BUF + 0x90; put32(mem, 0x90, x);",
                     kMulUndefined, kMulWrites});

    for (const bool is_signed : {false, true}) {
        const std::string o = is_signed ? "idiv" : "div";
        cases.push_back({o + "b %cl", divide_setup(8, is_signed, ""), kDivUndefined});
        cases.push_back({o + "b %ah", divide_setup(8, is_signed, ""), kDivUndefined});
        cases.push_back({o + "w %cx", divide_setup(16, is_signed, ""), kDivUndefined});
        cases.push_back({o + "l %ecx", divide_setup(32, is_signed, ""), kDivUndefined});
        cases.push_back({o + "l 4(%ebx)", divide_setup(32, is_signed, "s->r[EBX] = BUF + 0x20; put32(mem, 0x24, y);"),
                         kDivUndefined});
        cases.push_back({o + "b -1(%ebx)", divide_setup(8, is_signed, "s->r[EBX] = BUF + 0x20; put8(mem, 0x1F, y);"),
                         kDivUndefined});
    }
    // Dividends that fit 32 bits (the 32-bit division path), also with the divisor in EAX or EDX.
    cases.push_back({"divl %ecx", "s->r[EAX] = x; s->r[ECX] = y; s->r[EDX] = 0;", kDivUndefined});
    cases.push_back({"divl %eax", "s->r[EAX] = x; s->r[EDX] = 0;", kDivUndefined});
    cases.push_back({"divl %edx", "s->r[EAX] = x; s->r[EDX] = 0;", kDivUndefined});
    cases.push_back({"idivl %edx", "s->r[EAX] = x; s->r[EDX] = (uint32_t)((int32_t)x >> 31);", kDivUndefined});
    // The overflowing signed divisions of every width: most negative dividend by -1, a quotient of +128.
    cases.push_back({"idivl %ecx", "s->r[EDX] = 0x80000000u; s->r[EAX] = x & 1u; s->r[ECX] = y | 0xFFFFFFFEu;",
                     kDivUndefined});
    cases.push_back({"idivl %ecx", "s->r[EDX] = 0xFFFFFFFFu; s->r[EAX] = 0x80000000u | (x & 1u); s->r[ECX] = (y & 1u) ? 0xFFFFFFFFu : 1u;",
                     kDivUndefined});
    cases.push_back({"idivw %cx", "s->r[EDX] = (x & 0xFFFF0000u) | 0x8000u; s->r[EAX] = x & 0xFFFF0000u; s->r[ECX] = y | 0xFFFFu;",
                     kDivUndefined});
    cases.push_back({"idivb %cl", "s->r[EAX] = (x & 0xFFFF0000u) | ((y & 1u) ? 0xFF80u : 0x0080u); s->r[ECX] = (y & 0xFFFFFF00u) | 1u;",
                     kDivUndefined});

    diff::Family family;
    family.label = "muldiv";
    family.lower = [](const InstructionDetail& insn, FlagSet live) { return tarvex::lift::lower_muldiv_family(insn, live); };
    family.cases = cases;
    family.expect_traps = true;
    return family;
}

TEST(MulDivDifferential, AgreesWithTheProcessorClang) { diff::run_family(muldiv_family(), diff::clang_compiler()); }
TEST(MulDivDifferential, AgreesWithTheProcessorGcc) { diff::run_family(muldiv_family(), diff::gcc_compiler()); }

}  // namespace
