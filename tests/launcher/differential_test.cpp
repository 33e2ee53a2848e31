// A synthetic game with floating-point code built by the launcher's builder (the recompiler's flags as
// the builder adapts them: -O2, and gcc's spelling of strict floating point), linked against the
// stand-in runtime instead of libzr4rt, must compute what the same C built for this machine computes.
#include <QCoreApplication>
#include <QSignalSpy>

#include "../lifter/exec_support.h"
#include "GameBuilder.h"
#include "LauncherTestHome.h"

namespace {

class BuilderDifferential : public ::testing::TestWithParam<std::string> {};

TEST_P(BuilderDifferential, SynthX87GameLikeItsNativeBuild) {
    const std::string compiler = lifter_exec::compiler_path(GetParam());
    if (compiler.empty()) GTEST_SKIP() << "no " << GetParam();
    LauncherTestHome home;
    // The builder links against "libzr4rt.so" in the runtime library's folder: here that is the stand-in.
    QDir().mkpath(home.path("lib"));
    ASSERT_TRUE(QFile::link(ZR4_TESTRT_DIR "/libzr4_lifter_testrt.so", home.path("lib/libzr4rt.so")));
    qputenv("ZR4_TARVEX", TARVEX_EXE);
    qputenv("ZR4_INCLUDE", ZR4_GUEST_INCLUDE_DIR);
    qputenv("ZR4_RUNTIME_LIB", home.path("lib/libzr4rt.so").toUtf8());
    qputenv("ZR4_PROFILES", ZR4_SYNTH_X87_PROFILES);
    qputenv("ZR4_CC", compiler.c_str());

    GameBuilder builder;
    QSignalSpy finished(&builder, &GameBuilder::finished);
    ASSERT_TRUE(builder.build(ZR4_SYNTH_X87_ISO)) << builder.error().toStdString();
    ASSERT_TRUE(finished.wait(240000));
    ASSERT_TRUE(finished[0][0].toBool()) << builder.error().toStdString() << "\n"
                                         << builder.errorDetails().toStdString();
    const QByteArray log = readBytes(builder.logPath());
    ASSERT_TRUE(log.contains(" -O2 ")) << log.toStdString();
    lifter_exec::expect_manifest_results(ToolPaths::resolve().gameLib.toStdString(), ZR4_SYNTH_X87_ELF,
                                         ZR4_SYNTH_X87_MANIFEST);
}

INSTANTIATE_TEST_SUITE_P(Compilers, BuilderDifferential, ::testing::Values("clang", "gcc"),
                         [](const auto& info) { return info.param; });

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
