// String instructions against the processor (with explicit 32-bit operands, so the 64-bit oracle uses ESI,
// EDI and ECX): every kind and width, plain and repeated, with the direction flag random, counts from 0
// to 40, overlapping moves in both directions (the memmove fast path and the pattern-filling element
// loop), stores whose bytes are equal or not (the memset path), and compares steered to equal runs.
#include <gtest/gtest.h>

#include "diff_harness.h"
#include "lift/string.h"

namespace {

using namespace tarvex;

const FlagSet kCompareWrites = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;

// Source and destination apart, count 0..40; with DF set the walk goes down from the middle.
const char* kApart =
    "uint32_t so = 0x140 + (x & 0x3F), to = 0x2C0 + (y & 0x3F);"
    " s->r[ESI] = BUF + so; s->r[EDI] = BUF + to; s->r[ECX] = (x >> 8) % 41u;";
// Destination within a few bytes of the source, on either side.
const char* kOverlap =
    "uint32_t so = 0x180 + (x & 7), to = so + (y % 25u) - 12u;"
    " s->r[ESI] = BUF + so; s->r[EDI] = BUF + to; s->r[ECX] = (x >> 4) % 41u;";
// The destination repeats a prefix of the source (in the direction of the walk), so REPE runs on.
const char* kEqualRun =
    "uint32_t so = 0x140 + (x & 0x3F), to = 0x2C0 + (y & 0x3F), len = (y >> 8) % 170u;"
    " s->r[ESI] = BUF + so; s->r[EDI] = BUF + to; s->r[ECX] = (x >> 8) % 41u;"
    " if (s->eflags & 0x400u) memcpy(mem + to + 4 - len, mem + so + 4 - len, len); else memcpy(mem + to, mem + so, len);";
// The accumulator's bytes are all equal half of the time, and the destination holds a run of them.
const char* kAccumulatorRun =
    "uint32_t to = 0x200 + (y & 0x3F), len = (y >> 8) % 170u;"
    " s->r[EDI] = BUF + to; s->r[ECX] = (x >> 8) % 41u; s->r[EAX] = x;"
    " if (rnd() & 1) s->r[EAX] = (x & 0xFFu) * 0x01010101u;"
    " if (s->eflags & 0x400u) memset(mem + to + 4 - len, (uint8_t)s->r[EAX], len); else memset(mem + to, (uint8_t)s->r[EAX], len);"
    " if (rnd() & 1) { mem[to + (y % 40u)] = (uint8_t)s->r[EAX]; mem[to - (y % 40u)] = (uint8_t)s->r[EAX]; }";

diff::Family string_family() {
    std::vector<diff::Case> cases;
    struct Width {
        const char* suffix;
        const char* acc;
    };
    const Width widths[] = {{"b", "%al"}, {"w", "%ax"}, {"l", "%eax"}};
    for (const Width& w : widths) {
        const std::string sfx = w.suffix, acc = w.acc;
        const std::string movs = "movs" + sfx + " (%esi), %es:(%edi)";
        const std::string stos = "stos" + sfx + " " + acc + ", %es:(%edi)";
        const std::string lods = "lods" + sfx + " (%esi), " + acc;
        const std::string cmps = "cmps" + sfx + " %es:(%edi), (%esi)";
        const std::string scas = "scas" + sfx + " %es:(%edi), " + acc;
        cases.push_back({movs, kApart});
        cases.push_back({"rep " + movs, kApart});
        cases.push_back({"rep " + movs, kOverlap});
        cases.push_back({stos, kAccumulatorRun});
        cases.push_back({"rep " + stos, kAccumulatorRun});
        cases.push_back({"rep " + stos, kOverlap});
        cases.push_back({lods, kApart});
        cases.push_back({"rep " + lods, kApart});
        cases.push_back({cmps, kEqualRun, "0", kCompareWrites});
        cases.push_back({"repe " + cmps, kEqualRun, "0", kCompareWrites});
        cases.push_back({"repne " + cmps, kEqualRun, "0", kCompareWrites});
        cases.push_back({scas, kAccumulatorRun, "0", kCompareWrites});
        cases.push_back({"repe " + scas, kAccumulatorRun, "0", kCompareWrites});
        cases.push_back({"repne " + scas, kAccumulatorRun, "0", kCompareWrites});
    }
    // REPNE on a kind that does not compare repeats ECX times like REP.
    cases.push_back({"repne movsb (%esi), %es:(%edi)", kOverlap});

    diff::Family family;
    family.label = "string";
    family.lower = [](const InstructionDetail& insn, FlagSet live) { return tarvex::lift::lower_string_insn(insn, live); };
    family.cases = cases;
    family.random_df = true;
    family.random_runs = 3000;
    return family;
}

TEST(StringDifferential, AgreesWithTheProcessorClang) { diff::run_family(string_family(), diff::clang_compiler()); }
TEST(StringDifferential, AgreesWithTheProcessorGcc) { diff::run_family(string_family(), diff::gcc_compiler()); }

}  // namespace
