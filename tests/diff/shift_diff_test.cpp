// Shifts and rotates against the processor: every kind and width with CL counts swept over corner values
// and every immediate count class (1, small, the width, the width plus one, 31, 32 that masks to 0, 33
// that masks to 1), register, high-byte and memory destinations, and the double shifts.
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/shift.h"

namespace {

using namespace tarvex;

const FlagSet kShiftWrites = kFlagCF | kFlagOF | kFlagPF | kFlagZF | kFlagSF;
const FlagSet kRotateWrites = kFlagCF | kFlagOF;

// EFLAGS bits the processor leaves undefined after a shift of width w by the masked count c (a C text).
// A masked count of 0 changes nothing; AF is always undefined; OF only for the one-bit count; CF when the
// count reaches the width (SHL/SHR). A 16-bit double shift past 16 bits leaves its whole result undefined:
// processor models give different registers and flags there, so it is not compared with this one.
std::string undefined_text(const std::string& kind, unsigned w, const std::string& c) {
    const std::string W = std::to_string(w);
    if (kind == "rol" || kind == "ror" || kind == "rcl" || kind == "rcr")
        return "(" + c + " == 0u || " + c + " == 1u ? 0u : 0x800u)";
    std::string cf = "0u";
    if (kind == "shl" || kind == "shr") cf = "(" + c + " >= " + W + "u ? 1u : 0u)";
    std::string all = "0u";
    if ((kind == "shld" || kind == "shrd") && w == 16) all = "(" + c + " > 16u ? 0x800008D5u : 0u)";
    return "(" + c + " == 0u ? 0u : (0x10u | (" + c + " != 1u ? 0x800u : 0u) | " + cf + " | " + all + "))";
}

struct Width {
    unsigned bits;
    const char* suffix;
    const char* eax;
    const char* ecx;
};
const Width kWidths[] = {{8, "b", "%al", "%cl"}, {16, "w", "%ax", "%cx"}, {32, "l", "%eax", "%ecx"}};

std::vector<diff::Case> single_shift_cases() {
    std::vector<diff::Case> cases;
    const char* kinds[] = {"shl", "shr", "sar", "rol", "ror", "rcl", "rcr"};
    const unsigned immediates[] = {2, 7, 8, 9, 16, 17, 31, 32, 33};
    for (const char* kind : kinds) {
        const bool rotate = kind[0] == 'r';
        const FlagSet writes = rotate ? kRotateWrites : kShiftWrites;
        for (const Width& w : kWidths) {
            const std::string op = std::string(kind) + w.suffix;
            // CL count: y sweeps the corner values, so every masked count class appears.
            cases.push_back({op + " %cl, " + w.eax, "s->r[EAX] = x; s->r[ECX] = y;",
                             undefined_text(kind, w.bits, "(in->r[ECX] & 31u)"), writes});
            // The one-bit form (D0/D1) has no immediate byte.
            cases.push_back({op + " " + w.eax, "s->r[EAX] = x;", undefined_text(kind, w.bits, "1u"), writes});
            for (unsigned n : immediates) {
                diff::Case c{op + " $" + std::to_string(n) + ", " + w.eax, "s->r[EAX] = x;",
                             undefined_text(kind, w.bits, std::to_string(n & 31) + "u"), writes};
                c.expect_empty = (n & 31) == 0;
                cases.push_back(c);
            }
            // Memory destination, unaligned, with a displacement.
            cases.push_back({op + " %cl, 0x13(%ebx)", "s->r[EBX] = BUF + 0x100; put32(mem, 0x113, x); s->r[ECX] = y;",
                             undefined_text(kind, w.bits, "(in->r[ECX] & 31u)"), writes});
        }
        // A high-byte register keeps the other bytes of its register.
        cases.push_back({std::string(kind) + "b %cl, %dh", "s->r[EDX] = x ^ (y << 16); s->r[ECX] = y;",
                         undefined_text(kind, 8, "(in->r[ECX] & 31u)"), writes});
    }
    return cases;
}

std::vector<diff::Case> double_shift_cases() {
    std::vector<diff::Case> cases;
    for (const char* kind : {"shld", "shrd"}) {
        for (const Width& w : kWidths) {
            if (w.bits == 8) continue;
            const std::string op = std::string(kind) + w.suffix;
            const std::string src = w.bits == 16 ? "%dx" : "%edx";
            cases.push_back({op + " %cl, " + src + ", " + w.eax, "s->r[EAX] = x; s->r[EDX] = y ^ 0xA5A5C3C3u; s->r[ECX] = y;",
                             undefined_text(kind, w.bits, "(in->r[ECX] & 31u)"), kShiftWrites});
            for (unsigned n : {1u, 4u, 15u, 16u, 17u, 20u, 31u, 32u, 33u}) {
                diff::Case c{op + " $" + std::to_string(n) + ", " + src + ", " + w.eax, "s->r[EAX] = x; s->r[EDX] = y;",
                             undefined_text(kind, w.bits, std::to_string(n & 31) + "u"), kShiftWrites};
                c.expect_empty = (n & 31) == 0;
                cases.push_back(c);
            }
            cases.push_back({op + " %cl, " + src + ", -6(%ebx)",
                             "s->r[EBX] = BUF + 0x206; put32(mem, 0x200, x); s->r[EDX] = y * 0x9E3779B1u; s->r[ECX] = y;",
                             undefined_text(kind, w.bits, "(in->r[ECX] & 31u)"), kShiftWrites});
        }
    }
    return cases;
}

diff::Family shift_family() {
    diff::Family family;
    family.label = "shift";
    family.lower = [](const InstructionDetail& insn, FlagSet live) { return tarvex::lift::lower_shift_family(insn, live); };
    family.cases = single_shift_cases();
    for (auto& c : double_shift_cases()) family.cases.push_back(c);
    family.random_runs = 1000;
    return family;
}

TEST(ShiftDifferential, AgreesWithTheProcessorClang) { diff::run_family(shift_family(), diff::clang_compiler()); }
TEST(ShiftDifferential, AgreesWithTheProcessorGcc) { diff::run_family(shift_family(), diff::gcc_compiler()); }

}  // namespace
