// `tarvex lift` end to end on the synthetic games with floating-point code: the same generated C built
// for the guest with x87 arithmetic (comparisons by fcomi, and by the status word as on the plain
// Pentium) and with SSE float arithmetic (double stays on x87 there). Every
// instruction must be lowered, and every lifted entry point, built with clang and with gcc and run with
// the guest's control word (53-bit precision) and MXCSR, must compute what the native build computed.
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "exec_support.h"

using namespace lifter_exec;

namespace {

struct FpGame {
    const char* name;
    const char* iso;
    const char* elf;
    const char* manifest;
    const char* profiles;
    // Instructions the lift must hold (by their text in the generated comments) and must not hold:
    // the game really computes with the unit it is named after.
    std::vector<std::string> present;
    std::vector<std::string> absent;
};

const FpGame kX87 = {"x87",           ZR4_SYNTH_X87_ISO,
                     ZR4_SYNTH_X87_ELF, ZR4_SYNTH_X87_MANIFEST,
                     ZR4_SYNTH_X87_PROFILES,
                     {": fld ", ": fistp ", ": fldcw ", ": fnstcw ", ": fdivr ", ": fucomi ", ": fcomip ", ": fabs", ": fxch ", ": fsqrt"},
                     {"xmm"}};
const FpGame kX87Pentium = {"x87_pentium",
                            ZR4_SYNTH_X87_PENTIUM_ISO,
                            ZR4_SYNTH_X87_PENTIUM_ELF,
                            ZR4_SYNTH_X87_PENTIUM_MANIFEST,
                            ZR4_SYNTH_X87_PENTIUM_PROFILES,
                            {": fnstsw ", ": fucompp", ": fcomp ", ": fsqrt", ": fistp "},
                            {"xmm", ": fcomi", ": fucomi"}};
const FpGame kSse = {"sse",           ZR4_SYNTH_SSE_ISO,
                     ZR4_SYNTH_SSE_ELF, ZR4_SYNTH_SSE_MANIFEST,
                     ZR4_SYNTH_SSE_PROFILES,
                     {": mulss ", ": divss ", ": cvttss2si ", ": cvtsi2ss ", ": comiss ", ": ucomiss ", ": andps ", ": xorps ", ": sqrtss ", ": mulps ", ": addps ", ": shufps ", ": fld "},
                     {}};

// One lift per game, shared by its tests.
const Lift& lift_of(const FpGame& game) {
    static std::map<std::string, Lift> lifts;
    auto it = lifts.find(game.name);
    if (it == lifts.end())
        it = lifts
                 .emplace(game.name, run_lift(game.iso, scratch(std::string("synth_") + game.name),
                                              {"--check-ret", "--shard", "50"}, std::string(game.profiles)))
                 .first;
    return it->second;
}

std::string lifted_text(const Lift& lift) {
    std::string all;
    for (const fs::path& file : c_files(lift.out)) all += read_file(file);
    return all;
}

const FpGame& game_named(const std::string& name) {
    return name == "x87" ? kX87 : name == "x87_pentium" ? kX87Pentium : kSse;
}

// Parameters by name, so the tests' names stay the same from run to run.
class FpGameLift : public ::testing::TestWithParam<std::string> {};

TEST_P(FpGameLift, LiftsCompletely) {
    const FpGame& game = game_named(GetParam());
    const Lift& lift = lift_of(game);
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err << lift.child.out;
    EXPECT_NE(lift.child.out.find(" unimpl=0 kinds=0 "), std::string::npos) << lift.child.out;
    const auto report = nlohmann::json::parse(read_file(lift.out / "report.json"));
    EXPECT_EQ(report.at("unimpl"), nlohmann::json::object());
    const std::string text = lifted_text(lift);
    for (const std::string& insn : game.present) EXPECT_NE(text.find(insn), std::string::npos) << insn;
    for (const std::string& insn : game.absent) EXPECT_EQ(text.find(insn), std::string::npos) << insn;
}

class FpGameRuns : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(FpGameRuns, LikeItsNativeBuild) {
    const FpGame& game = game_named(std::get<0>(GetParam()));
    const std::string compiler = std::get<1>(GetParam());
    const Lift& lift = lift_of(game);
    ASSERT_EQ(lift.child.exit_code, 0) << lift.child.err;
    if (compiler_path(compiler).empty()) GTEST_SKIP() << "no " << compiler;
    const fs::path library = scratch(std::string("synth_") + game.name + "_" + compiler + ".so");
    auto failure = build_library(lift.out, compiler_path(compiler), compiler_flags(compiler, lift.out), library);
    ASSERT_FALSE(failure.has_value()) << *failure;
    expect_manifest_results(library, game.elf, game.manifest);
}

std::string run_name(const ::testing::TestParamInfo<std::tuple<std::string, std::string>>& info) {
    return std::get<0>(info.param) + "_" + std::get<1>(info.param);
}

INSTANTIATE_TEST_SUITE_P(SynthFp, FpGameLift, ::testing::Values("x87", "x87_pentium", "sse"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(SynthFp, FpGameRuns,
                         ::testing::Combine(::testing::Values("x87", "x87_pentium", "sse"), ::testing::Values("clang", "gcc")),
                         run_name);

}  // namespace
