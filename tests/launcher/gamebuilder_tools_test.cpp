// The game builder with the real tools: tarvex lift, clang or gcc, the link against libzr4rt, and the
// library it builds run headless by zr4-run.
#include <QSignalSpy>
#include <QtTest>

#include "BuildStamp.h"
#include "GameBuilder.h"
#include "LauncherTestHome.h"

class GameBuilderToolsTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;

    // The profile of a guest program, named by the SHA-1 of its executable, in the test's profiles folder.
    void writeProfile(const QString& xbe, const QString& extraEntries = QString()) {
        QFile file(xbe);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString sha1 = QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
        QVERIFY(writeBytes(home_->path("profiles/" + sha1 + ".toml"),
                           ("name = \"launcher test program\"\nxbe_sha1 = \"" + sha1 +
                            "\"\ncode_sections = [\".text\"]\nextra_entries = [" + extraEntries + "]\n")
                               .toUtf8()));
    }

    // Returns true only when build() accepts the disc and the first finished() emission, waited
    // for up to 180 s, carries true. On failure it prints the builder's error and details so the
    // test output shows why.
    bool build(GameBuilder& builder, const QString& disc) {
        QSignalSpy finished(&builder, &GameBuilder::finished);
        if (!builder.build(disc)) return false;
        if (!finished.wait(180000)) return false;
        // finished[0][0] is the first argument of the first emission. A timeout returns false
        // before this index is reached, so the index always exists here.
        if (!finished[0][0].toBool()) qWarning().noquote() << builder.error() << "\n" << builder.errorDetails();
        return finished[0][0].toBool();
    }

    // zr4-run headless on the built library, with the launcher's data folder; the run log's text.
    RunResult play(const QString& disc, QString* log) {
        // ToolPaths::resolve() is called afresh, so the paths follow whatever environment
        // variables the test has set by now.
        const ToolPaths paths = ToolPaths::resolve();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // ZR4_HEADLESS=1 is added on top of the inherited environment, so the tool variables set
        // in init still reach zr4-run.
        env.insert("ZR4_HEADLESS", "1");
        // The run log is read whatever the exit code is, so callers can put it into their failure
        // messages.
        const RunResult run = runProgram(ZR4_TEST_RUN, {"--iso", disc, "--game", paths.gameLib, "--data-dir",
                                                        paths.dataDir, "--log", paths.runLog},
                                         120000, env);
        *log = QString::fromUtf8(readBytes(paths.runLog));
        return run;
    }

private slots:
    void init() {
        home_ = new LauncherTestHome;
        // These four variables point the builder at the test-built tarvex, headers and runtime
        // library. The profiles folder is per test, so a profile written by one test never reaches
        // another.
        qputenv("ZR4_TARVEX", ZR4_TEST_TARVEX);
        qputenv("ZR4_INCLUDE", ZR4_TEST_INCLUDE);
        qputenv("ZR4_RUNTIME_LIB", ZR4_TEST_RUNTIME_LIB);
        qputenv("ZR4_PROFILES", home_->path("profiles").toUtf8());
        QDir().mkpath(home_->path("profiles"));
        // The shipped profiles are copied into the fresh folder; writeProfile later adds files
        // next to them.
        for (const QString& name : QDir(ZR4_TEST_PROFILES).entryList({"*.toml"}, QDir::Files))
            QFile::copy(ZR4_TEST_PROFILES "/" + name, home_->path("profiles/" + name));
    }
    void cleanup() { delete home_; }

    void demoDiscBuildsAndRuns_data() {
        QTest::addColumn<QString>("compiler");
        // Each row sets ZR4_CC before building, so the same checks run once with clang and once
        // with gcc.
        QTest::newRow("clang") << "clang";
        QTest::newRow("gcc") << "gcc";
    }
    void demoDiscBuildsAndRuns() {
        QFETCH(QString, compiler);
        qputenv("ZR4_CC", compiler.toUtf8());
        GameBuilder builder;
        QVERIFY(build(builder, ZR4_TEST_DEMO_ISO));
        const ToolPaths paths = ToolPaths::resolve();
        QVERIFY(!builder.needed());
        // The stamp file holds computeBuildStamp() for the same paths followed by a single
        // newline.
        QCOMPARE(readBytes(paths.gameDir + "/build-stamp"), computeBuildStamp(paths).toLatin1() + "\n");
        // The build log records each command with a "$ " prefix and the compiler's resolved path.
        // findOnPathOrSelf rebuilds that path the same way.
        QVERIFY(readBytes(builder.logPath()).contains("$ " + findOnPathOrSelf(compiler).toUtf8()));

        // readelf words its lines in the developer's language ("Kitaplık çalışım yolu" under tr_TR).
        QProcessEnvironment english = QProcessEnvironment::systemEnvironment();
        // LC_ALL=C forces readelf's English wording, so the runpath text below matches on any
        // locale.
        english.insert("LC_ALL", "C");
        const RunResult dynamic = runProgram("readelf", {"-d", paths.gameLib}, 120000, english);
        // A runpath of $ORIGIN makes the dynamic loader look for libzr4rt.so in the library's own
        // folder.
        QVERIFY2(dynamic.out.contains("Library runpath: [$ORIGIN]"), dynamic.out);
        QVERIFY(dynamic.out.contains("libzr4rt.so"));

        // The disc the library was built from is the one tarvex identifies.
        const RunResult identify = runProgram(ZR4_TEST_TARVEX, {"identify", "--json", ZR4_TEST_DEMO_ISO});
        const QString sha1 = QJsonDocument::fromJson(identify.out).object().value("xbe_sha1").toString();
        // A SHA-1 digest in hex is 40 characters, so a shorter string means the JSON lacked or
        // mangled xbe_sha1.
        QCOMPARE(sha1.size(), 40);
        QCOMPARE(readTrimmedLatin1(builtXbeSha1Path(paths)), sha1);
        // Setting the same disc SHA-1 that the build recorded must leave the builder satisfied.
        builder.setDiscSha1(sha1);
        QVERIFY(!builder.needed());

        QString log;
        const RunResult run = play(ZR4_TEST_DEMO_ISO, &log);
        QCOMPARE(run.exitCode, 0);
        // at carries over between searches, so the five lines must appear in this order. For
        // example, if "done" came before "hello from the guest", the last search would return -1.
        int at = 0;
        for (const char* line : {"DbgPrint: zr4 demo: hello from the guest", "DbgPrint: zr4 demo: counting to three",
                                 "DbgPrint: zr4 demo: 1 + 2 + 3 = 6",
                                 "DbgPrint: zr4 demo: the disc says: hello from the disc", "DbgPrint: zr4 demo: done"}) {
            at = log.indexOf(line, at);
            QVERIFY2(at >= 0, qPrintable(QString(line) + "\n" + log));
        }
    }

    // A run that meets an entry point missing from the library records it; the builder then wants a
    // build, passes the hints to the recompiler, and the game runs through.
    void hintsLoop() {
        // No extra entries are given, so the first build leaves out the function that is only
        // reached indirectly.
        writeProfile(INDIRECT_XBE);
        GameBuilder builder;
        QVERIFY(build(builder, INDIRECT_ISO));
        QVERIFY(!builder.needed());
        QString log;
        // The first run is expected to end with exit 71, not 0, and to leave a hints file behind.
        QCOMPARE(play(INDIRECT_ISO, &log).exitCode, 71);
        const ToolPaths paths = ToolPaths::resolve();
        QVERIFY(QFile::exists(paths.hintsFile));
        // refresh() must notice the new hints file, turn needed() true and emit neededChanged
        // exactly once.
        QSignalSpy needed(&builder, &GameBuilder::neededChanged);
        builder.refresh();
        QVERIFY(builder.needed());
        QCOMPARE(needed.count(), 1);

        QVERIFY(build(builder, INDIRECT_ISO));
        // The second line of the build log is expected to hold the recompiler command. value(1)
        // gives an empty string on a shorter log, which then fails endsWith.
        const QString command = QString::fromUtf8(readBytes(builder.logPath())).split('\n').value(1);
        QVERIFY2(command.endsWith(" --hints " + paths.hintsFile), qPrintable(command));
        QVERIFY(!builder.needed());
        QCOMPARE(play(INDIRECT_ISO, &log).exitCode, 0);
        QVERIFY2(log.contains("DbgPrint: e2e indirect: hidden function ran with 0x00001234"), qPrintable(log));
    }

    void unimplementedInstructionFailsTheBuild() {
        writeProfile(DAA_XBE);
        // This content is checked again at the end: a failed build must leave the earlier library
        // untouched.
        writeBytes(ToolPaths::resolve().gameLib, "previous library");
        GameBuilder builder;
        QSignalSpy finished(&builder, &GameBuilder::finished);
        QVERIFY(builder.build(DAA_ISO));
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished[0][0], QVariant(false));
        // The error names the recompiler's exit status, 3 here, and the details carry its output,
        // which mentions the instruction.
        QCOMPARE(builder.error(), QString("Recompiling the game's program failed (exit 3)."));
        QVERIFY2(builder.errorDetails().contains("daa"), qPrintable(builder.errorDetails()));
        QCOMPARE(readBytes(ToolPaths::resolve().gameLib), QByteArray("previous library"));
    }

    // Code that calls a function nothing defines: the real link fails on it and says which.
    void undefinedSymbolFailsTheLink() {
        const QString fakeLift = home_->path("lift-undefined");
        // The fake lift writes cflags.txt and a functions.c that calls an undefined symbol into
        // the folder given as its fourth argument ($4).
        writeBytes(fakeLift, "#!/bin/sh\nmkdir -p \"$4\"\nprintf '%s\\n' -std=c11 -O1 -fPIC > \"$4/cflags.txt\"\n"
                             "printf 'extern void nowhere_defined(void);\\nvoid f_00011000(void) { nowhere_defined(); }\\n'"
                             " > \"$4/functions.c\"\n");
        // Owner read and execute only, so the builder can run the script.
        QFile::setPermissions(fakeLift, QFile::ReadOwner | QFile::ExeOwner);
        qputenv("ZR4_TARVEX", fakeLift.toUtf8());
        GameBuilder builder;
        QSignalSpy finished(&builder, &GameBuilder::finished);
        QVERIFY(builder.build(ZR4_TEST_DEMO_ISO));
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished[0][0], QVariant(false));
        QCOMPARE(builder.error(), QString("Linking the game failed (exit 1)."));
        QVERIFY2(builder.errorDetails().contains("nowhere_defined"), qPrintable(builder.errorDetails()));
        // After the failed link, the temporary library file must not remain in the game folder.
        QVERIFY(!QFile::exists(ToolPaths::resolve().gameDir + "/zr4_game.so.tmp"));
    }

private:
    // Walks PATH in order and returns the first executable match as an absolute path. When nothing
    // matches, the bare name is returned unchanged.
    static QString findOnPathOrSelf(const QString& name) {
        for (const QString& dir : qEnvironmentVariable("PATH").split(':', Qt::SkipEmptyParts))
            if (QFileInfo(dir + "/" + name).isExecutable()) return QFileInfo(dir + "/" + name).absoluteFilePath();
        return name;
    }
};

QTEST_GUILESS_MAIN(GameBuilderToolsTest)
#include "gamebuilder_tools_test.moc"
