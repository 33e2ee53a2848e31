// A caller keeps EBX, ESI, EDI, EBP and ESP in locals across a direct call only where the callee returns
// them unchanged: tests/lifter/guest/kept.S lifted by the built tarvex, compiled with clang and with gcc,
// and every case run; the registers after each case are what the processor leaves, and the calls that
// keep registers are exactly those whose callee restores them.
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

std::map<std::string, uint32_t> kept_symbols() { return elf_symbols(ZR4_KEPT_GUEST_ELF, true); }

// With `copies`, the lift copies the small leaf callees into their callers (the default); without, every
// call stays a call and shows what the summaries keep.
const Lift& kept_lift(bool copies = false) {
    static const Lift calls = [] {
        const fs::path profiles = guest_profiles(ZR4_KEPT_GUEST_ISO, "kept");
        return run_lift(ZR4_KEPT_GUEST_ISO, scratch("kept"), {"--no-inline"}, profiles.string());
    }();
    static const Lift copied = [] {
        const fs::path profiles = guest_profiles(ZR4_KEPT_GUEST_ISO, "kept_copies");
        return run_lift(ZR4_KEPT_GUEST_ISO, scratch("kept_copies"), {}, profiles.string());
    }();
    return copies ? copied : calls;
}

std::string all_text(const fs::path& dir) {
    std::string text;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".c") text += read_file(e.path());
    return text;
}

struct Case {
    const char* name;
    const char* callee;
    uint32_t ebx, esi, edi, ebp;
    bool keeps_all;  // the case's call keeps all four registers in locals
};

constexpr uint32_t B = 0x11111111u, S = 0x22222222u, D = 0x33333333u, P = 0x44444444u;

const Case kCases[] = {
    {"case_keeps", "keeps_all", B, S, D, P, true},
    {"case_writes", "writes_ebx", 0x55, S, D, P, false},
    {"case_smash_saved", "smash_saved", 0x66, S, D, P, false},
    {"case_smash_frame", "smash_frame", B, 0x77, D, P, false},
    {"case_swapped", "swapped", S, B, D, P, false},
    {"case_nested", "nested", 0x55, S, D, P, false},
    {"case_tail", "tail", 0x55, S, D, P, false},
    {"case_arg", "arg_wrapper", 0x99, S, D, P, false},
    {"case_indirect", "indirect", 0x55, S, D, P, false},
    {"case_recursive", "recursive_5", B, S, D, P, true},
    {"case_mutual", "ping_0", B, 0xab, D, P, false},
    {"case_realign", "realign", 0x5a, S, D, P, false},
    {"case_popad", "popad_restores", B, S, D, P, true},
    {"case_xchg", "xchg_back", B, S, D, P, true},
    {"case_stdcall", "stdcall_pair", B, S, D, P, true},
    {"case_lea_slot", "lea_slot", 0x42, S, D, P, false},
    {"case_byte", "byte_write", 0x11111107u, S, D, P, false},
    {"case_walk", "walk_smash", 0x31, S, D, P, false},
};

// (compiler, whether leaf callees are copied into their callers)
class KeptExec : public ::testing::TestWithParam<std::tuple<std::string, bool>> {};

}  // namespace

// The lines of the lifted text that call the function at `address`.
std::vector<std::string> calls_of(const std::string& text, uint32_t address) {
    char call[32];
    std::snprintf(call, sizeof call, "f_%08x(ctx);", address);
    std::vector<std::string> found;
    for (const std::string& line : lines_of(text))
        if (line.find(call) != std::string::npos) found.push_back(line);
    return found;
}

TEST(KeptText, OnlyCalleesThatRestoreTheirRegistersKeepThem) {
    const Lift& lift = kept_lift();
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
    const std::string text = all_text(lift.out);
    auto symbols = kept_symbols();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto calls = calls_of(text, symbols.at(c.callee));
        ASSERT_FALSE(calls.empty());
        for (const std::string& line : calls)
            EXPECT_EQ(line.find("keeps ebx ebp esi edi,") != std::string::npos, c.keeps_all) << line;
    }
    // A string instruction that steps EDI writes it: the call keeps no EDI.
    for (const std::string& line : calls_of(text, symbols.at("scas_zero")))
        EXPECT_EQ(line.find("edi,"), std::string::npos) << line;
    // ESP after a call moves by what the callee's return pops: the return address and two arguments.
    const auto calls = calls_of(text, symbols.at("stdcall_sum"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].find("zr4_esp += 12u; /* keeps ebx ebp esi edi, pops 12"), std::string::npos) << calls[0];
}

TEST_P(KeptExec, RegistersAfterEachCallAreWhatTheProcessorLeaves) {
    const auto [compiler, copies] = GetParam();
    if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
    const Lift& lift = kept_lift(copies);
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
    if (copies) {
        // The leaf callees that smash their saved registers are copied, so these cases run the copies.
        const std::string text = all_text(lift.out);
        for (const char* callee : {"smash_saved", "swapped", "stdcall_sum", "walk_smash"}) {
            char copy[48];
            std::snprintf(copy, sizeof copy, "/* inlined f_%08x */", kept_symbols().at(callee));
            EXPECT_NE(text.find(copy), std::string::npos) << callee << " is not copied";
        }
    }
    const fs::path library = scratch(std::string("kept_") + compiler + (copies ? "_copies" : "") + ".so");
    auto failure = build_library(lift.out, compiler_path(compiler), compiler_flags(compiler, lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_KEPT_GUEST_ELF));
    GameLibrary game(library);
    auto symbols = kept_symbols();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CallOutcome out = call_guest(game, symbols.at(c.name), {});
        ASSERT_EQ(out.rc, 0) << out.error;
        EXPECT_EQ(out.ctx.r[EBX], c.ebx);
        EXPECT_EQ(out.ctx.r[ESI], c.esi);
        EXPECT_EQ(out.ctx.r[EDI], c.edi);
        EXPECT_EQ(out.ctx.r[EBP], c.ebp);
        EXPECT_EQ(out.ctx.eip, kReturnSentinel);
        EXPECT_EQ(out.ctx.r[ESP], kStackTop);
    }
    EXPECT_EQ(call_guest(game, symbols.at("case_stdcall"), {}).ctx.r[EAX], 3u);
    // REPNE SCASB leaves EDI one past the zero byte at scas_text + 3, and the caller reads it.
    const CallOutcome scas = call_guest(game, symbols.at("case_scas"), {});
    EXPECT_EQ(scas.ctx.r[EDI], symbols.at("scas_text") + 4);
    EXPECT_EQ(scas.ctx.r[EAX], symbols.at("scas_text") + 4);
    // A callee handed the address of its caller's saved EBX (in ECX, or pushed) writes it; the pop
    // restores that, and the caller's caller reads EBX after the call.
    EXPECT_EQ(call_guest(game, symbols.at("case_handed"), {}).ctx.r[EAX], 0x24u);
    EXPECT_EQ(call_guest(game, symbols.at("case_pushed_esp"), {}).ctx.r[EAX], 0x25u);
    // ... and one handed the address of its own argument, which its caller pushed from EBX, passes it on
    // to a callee that writes it (by a call, or by jumping on to it).
    EXPECT_EQ(call_guest(game, symbols.at("case_arg_address"), {}).ctx.r[EAX], 0x26u);
    EXPECT_EQ(call_guest(game, symbols.at("case_arg_tail"), {}).ctx.r[EAX], 0x26u);
    // ... also where that address is the argument's on one path and a local's on another.
    EXPECT_EQ(call_guest(game, symbols.at("case_arg_either"), {}).ctx.r[EAX], 0x26u);
    // ... or the address of its own saved EBX, kept in a global and read back through an MMX register.
    EXPECT_EQ(call_guest(game, symbols.at("case_mmx_global"), {}).ctx.r[EAX], 0x27u);
}

INSTANTIATE_TEST_SUITE_P(Compilers, KeptExec,
                         ::testing::Combine(::testing::Values("clang", "gcc"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_copies" : "_calls");
                         });
