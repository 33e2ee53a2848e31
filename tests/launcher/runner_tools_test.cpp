// The game runner and the shader precompiler on the real runner: the demo disc's library built by the
// game builder, a guest program that calls an unimplemented kernel export, the precompile mode.
#include <QSignalSpy>
#include <QtTest>

#include "GameBuilder.h"
#include "GameRunner.h"
#include "LauncherTestHome.h"
#include "ShaderPrecompiler.h"
#include "ToolPaths.h"

// Runs the built tools named by the ZR4_TEST_* paths; each test gets a fresh home and a private
// copy of the profiles folder.
class RunnerToolsTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;

    // Gives a program with no shipped profile a profile of its own, named by the hex SHA-1 of the
    // whole file, with .text as its only code section.
    void writeProfile(const QString& xbe) {
        QFile file(xbe);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString sha1 = QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
        QVERIFY(writeBytes(home_->path("profiles/" + sha1 + ".toml"),
                           ("name = \"launcher test program\"\nxbe_sha1 = \"" + sha1 +
                            "\"\ncode_sections = [\".text\"]\nextra_entries = []\n")
                               .toUtf8()));
    }

    // Reports success only if the build starts, finishes within 180 s and reports true; a failed
    // build logs the builder's error and details.
    bool build(const QString& disc) {
        GameBuilder builder;
        QSignalSpy finished(&builder, &GameBuilder::finished);
        if (!builder.build(disc) || !finished.wait(180000)) return false;
        if (!finished[0][0].toBool()) qWarning().noquote() << builder.error() << "\n" << builder.errorDetails();
        return finished[0][0].toBool();
    }

    // Returns the arguments of finished, the exit code and then an error flag, or an empty list
    // when play is refused or nothing ends within 120 s.
    QVariantList play(GameRunner& runner, const QString& disc) {
        QSignalSpy finished(&runner, &GameRunner::finished);
        if (!runner.play(disc, false)) return {};
        if (!finished.wait(120000)) return {};
        return finished[0];
    }

private slots:
    void init() {
        home_ = new LauncherTestHome;
        qputenv("ZR4_TARVEX", ZR4_TEST_TARVEX);
        qputenv("ZR4_RUN", ZR4_TEST_RUN);
        qputenv("ZR4_INCLUDE", ZR4_TEST_INCLUDE);
        qputenv("ZR4_RUNTIME_LIB", ZR4_TEST_RUNTIME_LIB);
        qputenv("ZR4_PROFILES", home_->path("profiles").toUtf8());
        qputenv("ZR4_HEADLESS", "1");
        qputenv("ZR4_CC", "clang");
        // The shipped profiles are copied, so writeProfile adds to the copy and never to the
        // source folder.
        QDir().mkpath(home_->path("profiles"));
        for (const QString& name : QDir(ZR4_TEST_PROFILES).entryList({"*.toml"}, QDir::Files))
            QFile::copy(ZR4_TEST_PROFILES "/" + name, home_->path("profiles/" + name));
    }
    void cleanup() { delete home_; }

    void demoRunsToItsEnd() {
        QVERIFY(build(ZR4_TEST_DEMO_ISO));
        const ToolPaths paths = ToolPaths::resolve();
        // There is no logs folder before the run, so its presence afterwards shows that the run
        // made it.
        QVERIFY(!QFileInfo::exists(paths.dataDir + "/logs"));
        GameRunner runner;
        QCOMPARE(play(runner, ZR4_TEST_DEMO_ISO), (QVariantList{0, false}));
        QCOMPARE(runner.error(), QString());
        QVERIFY(QFileInfo(paths.dataDir + "/logs").isDir());
        // Output from the guest's DbgPrint reaches the run log.
        QVERIFY(readBytes(paths.runLog).contains("DbgPrint: zr4 demo: done"));
    }

    void unimplementedExportStopsWith70() {
        writeProfile(UNIMPLEMENTED_XBE);
        QVERIFY(build(UNIMPLEMENTED_ISO));
        GameRunner runner;
        // Exit code 70 comes with the error flag set.
        QCOMPARE(play(runner, UNIMPLEMENTED_ISO), (QVariantList{70, true}));
        QCOMPARE(runner.error(), QString("The game stopped with an error (exit code 70)."));
        QVERIFY2(runner.errorDetails().contains("unimplemented kernel export: ordinal 114 KeInsertByKeyDeviceQueue"),
                 qPrintable(runner.errorDetails()));
    }

    // Today the runner finds no device for its hidden window and says so; once the renderer is in, the
    // same run on lavapipe has nothing recorded to compile. Either way the outcome matches the result.
    void precompileOnTheRealRunner() {
        // Points the Vulkan loader at the lavapipe driver only.
        qputenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
        ShaderPrecompiler precompiler;
        QSignalSpy finished(&precompiler, &ShaderPrecompiler::finished);
        QVERIFY(precompiler.start());
        QVERIFY(finished.wait(60000));
        // Both outcomes are accepted, but each must come with its own status.
        const bool ok = finished[0][0].toBool();
        if (ok)
            QVERIFY2(precompiler.status().startsWith("Nothing to compile yet"), qPrintable(precompiler.status()));
        else
            QCOMPARE(precompiler.status(), QString("Precompiling shaders failed: no Vulkan device"));
        // The log file is written whatever the outcome.
        QVERIFY(QFileInfo::exists(ToolPaths::resolve().dataDir + "/logs/precompile-shaders.log"));
        // Cleared so that later tests see the default drivers again.
        qunsetenv("VK_ICD_FILENAMES");
    }
};

QTEST_GUILESS_MAIN(RunnerToolsTest)
#include "runner_tools_test.moc"
