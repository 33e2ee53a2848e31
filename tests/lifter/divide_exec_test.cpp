// A long division (64 bits by 32 in two DIVs by one register) lifted as one host division:
// tests/lifter/guest/divide.S lifted by the built tarvex, compiled with clang and with gcc, and run on
// dividends and divisors of every size; a zero divisor still stops at the first DIV as a divide error,
// with the registers it found.
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

std::map<std::string, uint32_t> divide_symbols() { return elf_symbols(ZR4_DIVIDE_GUEST_ELF, true); }

const Lift& divide_lift() {
    static const Lift lift =
        run_lift(ZR4_DIVIDE_GUEST_ISO, scratch("divide"), {},
                 guest_profiles(ZR4_DIVIDE_GUEST_ISO, "divide").string());
    return lift;
}

class DivideExec : public ::testing::TestWithParam<std::string> {};

}  // namespace

TEST_P(DivideExec, LongDivisionIsExactAndAZeroDivisorFaultsAtTheFirstStep) {
    const std::string compiler = GetParam();
    if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
    const Lift& lift = divide_lift();
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
    std::string text;
    for (const auto& e : fs::directory_iterator(lift.out))
        if (e.path().extension() == ".c") text += read_file(e.path());
    ASSERT_NE(text.find("zr4_dn = ((uint64_t)zr4_eax << 32) | zr4_ebx;"), std::string::npos)
        << "the two DIVs were not lowered as one division";
    ASSERT_NE(text.find("zr4_dn = ((uint64_t)zr4_eax << 32) | (uint32_t)M32("), std::string::npos)
        << "the two DIVs around a stack load were not lowered as one division";
    const fs::path library = scratch("divide_" + compiler + ".so");
    auto failure = build_library(lift.out, compiler_path(compiler),
                                 compiler == "clang" ? clang_flags(lift.out) : gcc_flags(lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    ASSERT_EQ(zr4t_open_window(), 0);
    ASSERT_TRUE(load_guest_elf(ZR4_DIVIDE_GUEST_ELF));
    GameLibrary game(library);
    auto symbols = divide_symbols();
    const uint32_t cases[][3] = {
        {0, 0, 1},           {0, 5, 7},
        {1, 0, 7},           {6, 0xFFFFFFFFu, 7},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {0x12345678u, 0x9ABCDEF0u, 0x10000u}, {0x80000000u, 1, 0x80000001u},
        {0xFFFFFFFEu, 0x00000001u, 0xFFFFFFFFu}, {3, 0x80000000u, 2},
    };
    for (const char* function : {"long_div", "long_div_stack"})
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(function) + " " + std::to_string(c[0]) + ":" + std::to_string(c[1]) + " / " +
                     std::to_string(c[2]));
        const uint64_t n = (uint64_t)c[0] << 32 | c[1];
        CallOutcome out = call_guest(game, symbols.at(function), {c[0], c[1], c[2]});
        ASSERT_EQ(out.rc, 0) << out.error;
        EXPECT_EQ(out.ctx.r[EAX], (uint32_t)(n / c[2]));
        EXPECT_EQ(out.ctx.r[EDX], (uint32_t)(n / c[2] >> 32));
        EXPECT_EQ(out.ctx.r[ECX], (uint32_t)(n % c[2]));
        EXPECT_EQ(out.ctx.r[ESP], kStackTop - 12);  // the return pops its address, the caller the arguments
    }
    CallOutcome out = call_guest(game, symbols.at("long_div"), {0x1234u, 0x5678u, 0});
    EXPECT_NE(out.rc, 0);
    char where[32];
    std::snprintf(where, sizeof where, "divide error at 0x%08x", symbols.at("long_div_first"));
    EXPECT_NE(out.error.find(where), std::string::npos) << out.error;
    EXPECT_EQ(out.ctx.r[EAX], 0x1234u);
    EXPECT_EQ(out.ctx.r[EBX], 0x5678u);
    EXPECT_EQ(out.ctx.r[EDX], 0u);
}

INSTANTIATE_TEST_SUITE_P(Compilers, DivideExec, ::testing::Values("clang", "gcc"));
