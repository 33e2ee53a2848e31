// A synthetic game with floating-point code built by the launcher's builder (the recompiler's flags as
// the builder adapts them: -O2, and gcc's spelling of strict floating point), linked against the
// stand-in runtime instead of libzr4rt, must compute what the same C built for this machine computes.
// CTest runs the x87 game (gcc under the slow label); the other two games are run by hand.
#include <QCoreApplication>
#include <QSignalSpy>

#include <map>

#include "../lifter/exec_support.h"
#include "GameBuilder.h"
#include "LauncherTestHome.h"

namespace {

struct FloatGame {
    const char* iso;
    const char* elf;
    const char* manifest;
    const char* profiles;
};

// x87 with fcomi, x87 through the status word as the console's compiler writes it, SSE float.
const std::map<std::string, FloatGame> kGames{
    {"x87", {ZR4_SYNTH_X87_ISO, ZR4_SYNTH_X87_ELF, ZR4_SYNTH_X87_MANIFEST, ZR4_SYNTH_X87_PROFILES}},
    {"x87_pentium",
     {ZR4_SYNTH_X87_PENTIUM_ISO, ZR4_SYNTH_X87_PENTIUM_ELF, ZR4_SYNTH_X87_PENTIUM_MANIFEST,
      ZR4_SYNTH_X87_PENTIUM_PROFILES}},
    {"sse", {ZR4_SYNTH_SSE_ISO, ZR4_SYNTH_SSE_ELF, ZR4_SYNTH_SSE_MANIFEST, ZR4_SYNTH_SSE_PROFILES}},
};

class BuilderDifferential : public ::testing::TestWithParam<std::tuple<std::string, std::string>> {};

TEST_P(BuilderDifferential, FloatGameLikeItsNativeBuild) {
    const FloatGame& game = kGames.at(std::get<0>(GetParam()));
    const std::string compiler = lifter_exec::compiler_path(std::get<1>(GetParam()));
    if (compiler.empty()) GTEST_SKIP() << "no " << std::get<1>(GetParam());
    LauncherTestHome home;
    // The builder links against "libzr4rt.so" in the runtime library's folder: here that is the stand-in.
    QDir().mkpath(home.path("lib"));
    ASSERT_TRUE(QFile::link(ZR4_TESTRT_DIR "/libzr4_lifter_testrt.so", home.path("lib/libzr4rt.so")));
    qputenv("ZR4_TARVEX", TARVEX_EXE);
    qputenv("ZR4_INCLUDE", ZR4_GUEST_INCLUDE_DIR);
    qputenv("ZR4_RUNTIME_LIB", home.path("lib/libzr4rt.so").toUtf8());
    qputenv("ZR4_PROFILES", game.profiles);
    qputenv("ZR4_CC", compiler.c_str());

    GameBuilder builder;
    QSignalSpy finished(&builder, &GameBuilder::finished);
    ASSERT_TRUE(builder.build(game.iso)) << builder.error().toStdString();
    ASSERT_TRUE(finished.wait(240000));
    ASSERT_TRUE(finished[0][0].toBool()) << builder.error().toStdString() << "\n"
                                         << builder.errorDetails().toStdString();
    const QByteArray log = readBytes(builder.logPath());
    ASSERT_TRUE(log.contains(" -O2 ")) << log.toStdString();
    lifter_exec::expect_manifest_results(ToolPaths::resolve().gameLib.toStdString(), game.elf, game.manifest);
}

INSTANTIATE_TEST_SUITE_P(Games, BuilderDifferential,
                         ::testing::Combine(::testing::Values("x87", "x87_pentium", "sse"),
                                            ::testing::Values("clang", "gcc")),
                         [](const auto& info) { return std::get<0>(info.param) + "_" + std::get<1>(info.param); });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
