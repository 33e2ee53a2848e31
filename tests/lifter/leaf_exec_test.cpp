// Direct calls of small leaf functions lifted as copies of the callee's body: tests/lifter/guest/leaf.S
// lifted by the built tarvex (with and without --check-ret), compiled with clang and with gcc, and run.
// Its callers look at everything a callee leaves (RET n, flags read right after the return, a loop,
// return addresses put back or read by the callee, its argument slots, long division); their record must
// equal the one the same code writes as a 32-bit Linux program under qemu-i386. A divide error inside a
// copy stops where and as the out-of-line callee stops, and a RET that reads another address than its
// call's goes on after the call (or stops with --check-ret) as a return from a called function does.
#include <map>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

const std::map<std::string, uint32_t>& leaf_symbols() {
    static const auto symbols = elf_symbols(ZR4_LEAF_GUEST_ELF);
    return symbols;
}

const Lift& leaf_lift(bool check_ret) {
    static const Lift checked = [] {
        const fs::path profiles = guest_profiles(ZR4_LEAF_GUEST_ISO, "leaf");
        return run_lift(ZR4_LEAF_GUEST_ISO, scratch("leaf_checked"), {"--check-ret"}, profiles.string());
    }();
    static const Lift plain = [] {
        const fs::path profiles = guest_profiles(ZR4_LEAF_GUEST_ISO, "leaf_plain");
        return run_lift(ZR4_LEAF_GUEST_ISO, scratch("leaf_plain"), {}, profiles.string());
    }();
    return check_ret ? checked : plain;
}

// The reference's record: what the Linux build writes to its standard output.
const ChildResult& reference_run() {
    static const ChildResult r = run_child({ZR4_QEMU_I386, ZR4_LEAF_LINUX_ELF});
    return r;
}

std::string lifted_text(const fs::path& dir) {
    std::string text;
    for (const fs::path& file : c_files(dir)) text += read_file(file);
    return text;
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// (compiler, --check-ret)
class LeafExec : public ::testing::TestWithParam<std::tuple<std::string, bool>> {
protected:
    void SetUp() override {
        const auto [compiler, check_ret] = GetParam();
        if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
        const Lift& lift = leaf_lift(check_ret);
        ASSERT_EQ(lift.child.exit_code, 0) << lift.child.out << lift.child.err;
        text = lifted_text(lift.out);
        const fs::path library =
            scratch("leaf_" + compiler + (check_ret ? "_checked" : "_plain") + ".so");
        auto failure = build_library(lift.out, compiler_path(compiler), compiler_flags(compiler, lift.out), library);
        ASSERT_FALSE(failure.has_value()) << *failure;
        ASSERT_EQ(zr4t_open_window(), 0);
        ASSERT_TRUE(load_guest_elf(ZR4_LEAF_GUEST_ELF));
        game = std::make_unique<GameLibrary>(library);
        ASSERT_NE(game->handle, nullptr);
    }
    std::string text;
    std::unique_ptr<GameLibrary> game;
};

}  // namespace

TEST_P(LeafExec, CopiedCalleesLeaveWhatTheReferenceLeaves) {
    if (std::string(ZR4_QEMU_I386).empty()) GTEST_SKIP() << "no qemu-i386";
    const ChildResult& reference = reference_run();
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const auto& symbols = leaf_symbols();
    for (const char* callee : {"sum2", "compare2", "add2", "sum_to", "repush", "own_return", "bump", "long_div",
                               "div32", "redirect"})
        EXPECT_NE(text.find("/* inlined f_" + hex(symbols.at(callee)) + " */"), std::string::npos)
            << callee << " is not copied into its callers";
    // The copy of the loop keeps its preemption test inside the loop (the loop's label, then the test).
    const std::string loop = "L_" + hex(symbols.at("sum_to") + 6) + "_";
    const size_t at = text.find("\n" + loop);
    ASSERT_NE(at, std::string::npos) << "no copied loop label";
    const size_t line_end = text.find('\n', at + 1);
    const std::string test = "  if (__builtin_expect(ctx->preempt, 0))";
    EXPECT_EQ(text.compare(line_end + 1, test.size(), test), 0) << text.substr(at, 200);

    expect_record_run(*game, symbols, "leaf", reference.out, 0x1EAF0000u);
}

TEST_P(LeafExec, FaultsAndForeignReturnAddressesBehaveAsInTheCalledFunction) {
    const bool check_ret = std::get<1>(GetParam());
    const auto& symbols = leaf_symbols();
    // A zero divisor stops at the callee's DIV with the callee's stack: its return address on top.
    CallOutcome fault = call_guest(*game, symbols.at("leaf_fault"), {5, 0});
    EXPECT_NE(fault.rc, 0);
    EXPECT_NE(fault.error.find("divide error at 0x" + hex(symbols.at("div_at"))), std::string::npos) << fault.error;
    EXPECT_EQ(fault.ctx.r[EAX], 5u);
    EXPECT_EQ(fault.ctx.r[EDX], 0u);
    EXPECT_EQ(fault.ctx.r[ESP], kStackTop - 8 - 4 - 8 - 4);
    EXPECT_EQ(M32(fault.ctx.r[ESP]), symbols.at("leaf_fault_return"));
    // With a divisor the same copy divides.
    CallOutcome divided = call_guest(*game, symbols.at("leaf_fault"), {45, 7});
    ASSERT_EQ(divided.rc, 0) << divided.error;
    EXPECT_EQ(divided.ctx.r[EAX], 6u);
    EXPECT_EQ(divided.ctx.r[EDX], 3u);
    EXPECT_EQ(divided.ctx.r[ESP], kStackTop);

    // The RET pops the replaced address into ctx->eip; the lifted caller goes on after its call, or the
    // return check stops the game naming both addresses.
    CallOutcome redirected = call_guest(*game, symbols.at("leaf_redirect"), {});
    if (check_ret) {
        EXPECT_NE(redirected.rc, 0);
        EXPECT_NE(redirected.error.find("return-address mismatch: expected 0x" + hex(symbols.at("leaf_redirect_return")) +
                                        ", got 0x" + hex(symbols.at("redirect_target"))),
                  std::string::npos)
            << redirected.error;
    } else {
        ASSERT_EQ(redirected.rc, 0) << redirected.error;
        EXPECT_EQ(redirected.ctx.r[EAX], 1u);
        EXPECT_EQ(redirected.ctx.eip, kReturnSentinel);
        EXPECT_EQ(redirected.ctx.r[ESP], kStackTop);
    }
}

INSTANTIATE_TEST_SUITE_P(Compilers, LeafExec, ::testing::Combine(::testing::Values("clang", "gcc"), ::testing::Bool()),
                         [](const auto& info) {
                             return std::get<0>(info.param) + (std::get<1>(info.param) ? "_check_ret" : "_plain");
                         });
