// The ALU lowerings checked against the processor: the generated C of each register form is compiled
// against the guest header with the game library's compiler flags (clang and gcc), run over flag corner
// cases, and compared with the same instruction executed by the host.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "case_support.h"
#include "lift/alu.h"

namespace {

using namespace tarvex::lift;

// One instruction form under test. slot picks its encoded bytes from the operand_cases file at 16
// bytes per slot, unary chooses between un and alu, and the field not chosen holds a placeholder.
struct DiffCase {
    unsigned slot;
    std::string host_asm;  // the same instruction in AT&T syntax for the host, on eax/ecx
    bool unary;
    AluOp alu;
    UnaryOp un;
    tarvex::FlagSet checked;  // flags the instruction defines
    bool writes_eax;
};

// Produces 42 cases in a fixed order: 27 two-operand forms (9 operations by 3 widths) in slots 64
// to 90, 12 unary forms in slots 91 to 102, and three high-byte forms in slots 103 to 105. For
// example, sbb at 16 bits is op 3, width 1, slot 64 + 9 + 1 = 74.
std::vector<DiffCase> cases() {
    using namespace tarvex;
    const FlagSet six = kFlagCF | kFlagPF | kFlagAF | kFlagZF | kFlagSF | kFlagOF;
    // AND, OR, XOR and TEST leave AF out of the flags they define.
    const FlagSet logic = kFlagCF | kFlagPF | kFlagZF | kFlagSF | kFlagOF;
    const char* alu_names[] = {"add", "adc", "sub", "sbb", "cmp", "and", "or", "xor", "test"};
    const char* suffix[] = {"l", "w", "b"};
    // %% is the extended-asm escape for a literal %, since these texts are pasted into an asm
    // template.
    const char* a_reg[] = {"%%eax", "%%ax", "%%al"};
    const char* b_reg[] = {"%%ecx", "%%cx", "%%cl"};
    std::vector<DiffCase> out;
    for (unsigned op = 0; op < 9; ++op) {
        for (unsigned w = 0; w < 3; ++w) {
            std::string text = std::string(alu_names[op]) + suffix[w] + " " + b_reg[w] + ", " + a_reg[w];
            // CMP (op 4) and TEST (op 8) only set flags.
            bool stores = op != 4 && op != 8;
            // The op index doubles as the AluOp value, so alu_names must stay in the enumeration's
            // order.
            out.push_back({64 + op * 3 + w, text, false, static_cast<AluOp>(op), UnaryOp::Not, op >= 5 ? logic : six, stores});
        }
    }
    const char* unary_names[] = {"inc", "dec", "neg", "not"};
    const UnaryOp unary_ops[] = {UnaryOp::Inc, UnaryOp::Dec, UnaryOp::Neg, UnaryOp::Not};
    // INC and DEC leave CF out, NEG defines all six and NOT none.
    const FlagSet unary_flags[] = {static_cast<FlagSet>(six & ~kFlagCF), static_cast<FlagSet>(six & ~kFlagCF), six, 0};
    for (unsigned u = 0; u < 4; ++u) {
        for (unsigned w = 0; w < 3; ++w) {
            std::string text = std::string(unary_names[u]) + suffix[w] + " " + a_reg[w];
            out.push_back({91 + u * 3 + w, text, true, AluOp::Add, unary_ops[u], unary_flags[u], true});
        }
    }
    out.push_back({103, "addb %%ch, %%ah", false, AluOp::Add, UnaryOp::Not, six, true});
    out.push_back({104, "sbbb %%cl, %%ah", false, AluOp::Sbb, UnaryOp::Not, six, true});
    out.push_back({105, "negb %%ah", true, AluOp::Add, UnaryOp::Neg, six, true});
    return out;
}

std::string harness_source() {
    // Loaded once for all calls.
    static const std::vector<uint8_t> bytes = lift_test::load_cases("operand_cases");
    std::ostringstream c;
    // The harness defines zr4_mem and an MMIO writer that discards its arguments; the casts keep
    // -Wextra -Werror from failing the build on unused parameters.
    c << "#include <stdio.h>\n#include <zr4rt/guest.h>\n\n"
         "uint8_t *zr4_mem;\nvoid zr4_mmio_write(uint32_t a, uint32_t v, uint32_t s) { (void)a; (void)v; (void)s; }\n\n";
    const auto all = cases();
    for (size_t i = 0; i < all.size(); ++i) {
        const DiffCase& d = all[i];
        tarvex::InstructionDetail insn = lift_test::decode_case(bytes, d.slot * 16);
        // Lowered with every flag live, so the guest code writes all the flags the instruction
        // defines.
        auto text = d.unary ? lower_unary(insn, tarvex::kAllFlags, d.un) : lower_alu(insn, tarvex::kAllFlags, d.alu);
        // A declined case is reported but gets an empty body, so the harness still compiles and
        // the other cases run.
        EXPECT_TRUE(text.has_value()) << d.host_asm;
        c << "static void guest_" << i << "(GuestContext *ctx) {\n" << text.value_or("") << "}\n";
        // The host function loads the given flags with pushq/popfq, runs the real instruction on
        // eax and ecx through the "+a" and "+c" constraints, and returns the resulting flags taken
        // with pushfq.
        c << "static uint64_t host_" << i << "(uint32_t *a, uint32_t *b, uint64_t fin) {\n"
          << "  uint64_t fout; uint32_t ra = *a, rb = *b;\n"
          << "  __asm__ volatile(\"pushq %[fin]\\n\\tpopfq\\n\\t" << d.host_asm
          << "\\n\\tpushfq\\n\\tpopq %[fout]\" : \"+a\"(ra), \"+c\"(rb), [fout] \"=r\"(fout) : [fin] \"r\"(fin) : \"cc\");\n"
          << "  *a = ra; *b = rb; return fout;\n}\n";
    }
    c << "typedef void (*GuestFn)(GuestContext *);\ntypedef uint64_t (*HostFn)(uint32_t *, uint32_t *, uint64_t);\n";
    c << "static const struct { GuestFn guest; HostFn host; uint32_t checked; const char *name; } cases[] = {\n";
    for (size_t i = 0; i < all.size(); ++i) {
        uint32_t checked = 0;  // the flags as EFLAGS bits
        const uint8_t f = all[i].checked;
        if (f & tarvex::kFlagCF) checked |= 1u << 0;
        if (f & tarvex::kFlagPF) checked |= 1u << 2;
        if (f & tarvex::kFlagAF) checked |= 1u << 4;
        if (f & tarvex::kFlagZF) checked |= 1u << 6;
        if (f & tarvex::kFlagSF) checked |= 1u << 7;
        if (f & tarvex::kFlagOF) checked |= 1u << 11;
        std::string name = all[i].host_asm;
        // Removes one % of each pair for the printed name, so "addl %%ecx, %%eax" becomes "addl
        // %ecx, %eax".
        for (size_t p; (p = name.find("%%")) != std::string::npos;) name.erase(p, 1);
        c << "  {guest_" << i << ", host_" << i << ", 0x" << std::hex << checked << std::dec << "u, \"" << name << "\"},\n";
    }
    // Each case runs over 20 by 20 operand pairs with CF clear and set: 800 runs per case, 33600
    // for the 42 cases. The mask covers the six flag bits. AF is compared only where the case
    // defines it, while the other undefined flags must still equal their earlier value.
    c << "};\n"
         "static const uint32_t values[] = {0, 1, 0xF, 0x10, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,\n"
         "  0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678, 0xEDCBA988, 0x00FF00FF, 0x8080};\n"
         "int main(void) {\n"
         "  unsigned mismatches = 0, runs = 0;\n"
         "  const unsigned n = sizeof values / sizeof values[0];\n"
         "  for (unsigned k = 0; k < sizeof cases / sizeof cases[0]; ++k)\n"
         "    for (unsigned i = 0; i < n; ++i) for (unsigned j = 0; j < n; ++j) for (unsigned cf = 0; cf < 2; ++cf) {\n"
         "      GuestContext ctx; memset(&ctx, 0, sizeof ctx);\n"
         "      uint32_t a = values[i], b = values[j] ^ 0x5A000000u;\n"
         "      ctx.r[EAX] = a; ctx.r[ECX] = b; ctx.eflags = 0x202;\n"
         "      zr4_eflags_set(&ctx, 0x202u | cf | 0x8D4u);  /* every flag set but CF from the table */\n"
         "      ctx.cf = (uint8_t)cf;\n"
         "      uint32_t before = zr4_eflags_get(&ctx);\n"
         "      cases[k].guest(&ctx);\n"
         "      uint64_t host = cases[k].host(&a, &b, before);\n"
         "      uint32_t got = zr4_eflags_get(&ctx), mask = cases[k].checked | 0x8D5u;\n"
         "      /* Flags an instruction leaves undefined keep their earlier value in the guest; compare the\n"
         "         defined ones with the processor and the rest with the value before. */\n"
         "      uint32_t want = ((uint32_t)host & cases[k].checked) | (before & ~cases[k].checked);\n"
         "      ++runs;\n"
         "      if (ctx.r[EAX] != a || ctx.r[ECX] != b || ((got ^ want) & mask & ~(1u << 4)) ||\n"
         "          (((got ^ want) & (1u << 4)) && (cases[k].checked & (1u << 4)))) {\n"
         "        if (mismatches++ < 10) printf(\"%s a=0x%08x b=0x%08x cf=%u: guest eax=0x%08x flags=0x%03x, host eax=0x%08x flags=0x%03x\\n\",\n"
         "            cases[k].name, values[i], values[j] ^ 0x5A000000u, cf, ctx.r[EAX], got & mask, a, want & mask);\n"
         "      }\n"
         "    }\n"
         "  printf(\"%u runs, %u mismatches\\n\", runs, mismatches);\n"
         "  return mismatches != 0;\n"
         "}\n";
    return c.str();
}

// Runs the command through the shell with stderr merged into output. Returns the exit status, or
// -1 if popen fails or the process did not exit normally.
int run_command(const std::string& command, std::string& output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void compile_and_run(const std::string& compiler, const std::string& flags) {
    // A compiler missing from the shell's PATH skips the test rather than failing it.
    if (std::system(("command -v " + compiler + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << compiler << " not installed";
    // The folder name holds the compiler and the process id, so the clang and gcc runs and
    // concurrent test processes use separate folders.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("zr4-alu-diff-" + compiler + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path source = dir / "alu.c";
    // The temporary stream closes at the end of the statement, so the source is complete before
    // the compiler reads it.
    std::ofstream(source) << harness_source();
    std::string output;
    const std::string exe = (dir / "alu").string();
    int rc = run_command(compiler + " " + flags + " -Wall -Wextra -Werror -I" ZR4_GUEST_INCLUDE_DIR " " + source.string() +
                             " -o " + exe,
                         output);
    ASSERT_EQ(rc, 0) << output;
    output.clear();
    // The harness exits nonzero on any mismatch and prints up to ten of them, followed by the
    // totals.
    rc = run_command(exe, output);
    EXPECT_EQ(rc, 0) << output;
    std::filesystem::remove_all(dir);
}

TEST(AluDifferential, ClangWithTheGameLibraryFlags) {
    // The flag set the game library is built with for clang.
    compile_and_run("clang", "-std=c11 -O1 -fPIC -fno-strict-aliasing -fwrapv -ffp-model=strict -mno-red-zone");
}

TEST(AluDifferential, GccWithAdaptedFlags) {
    // gcc gets -frounding-math, -fsignaling-nans and -ffp-contract=off in place of clang's
    // -ffp-model=strict.
    compile_and_run("gcc", "-std=c11 -O1 -fPIC -fno-strict-aliasing -fwrapv -frounding-math -fsignaling-nans "
                           "-ffp-contract=off -mno-red-zone");
}

}  // namespace
