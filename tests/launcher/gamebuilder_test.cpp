// The game builder with fake child programs (scripts that act like tarvex and the C compiler): what it
// starts with which arguments, in which order and how many at once; every failure; cancel; and the
// progress values against a clock the test steps.
#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include "BuildStamp.h"
#include "GameBuilder.h"
#include "LauncherTestHome.h"

#include <signal.h>
#include <unistd.h>

#include <limits>

namespace {

struct TraceEvent {
    bool start;
    QString name;
    double seconds;
};

}  // namespace

class GameBuilderTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;
    qint64 clockMs_ = 0;

    QString game(const QString& name = QString()) const { return home_->dataDir() + "/game/" + name; }
    QString disc() const { return home_->path("disc.iso"); }
    QStringList lines(const QString& file) const {
        return QString::fromUtf8(readBytes(home_->path(file))).split('\n', Qt::SkipEmptyParts);
    }
    QList<TraceEvent> trace() const {
        QList<TraceEvent> events;
        for (const QString& line : lines("cc.trace")) {
            const QStringList f = line.split(' ');
            events.append({f[0] == "start", f[1], f[2].toDouble()});
        }
        return events;
    }
    static int mostAtOnce(const QList<TraceEvent>& events) {
        QList<TraceEvent> sorted = events;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const TraceEvent& a, const TraceEvent& b) { return a.seconds < b.seconds; });
        int running = 0, most = 0;
        for (const TraceEvent& e : sorted) most = qMax(most, running += e.start ? 1 : -1);
        return most;
    }
    // The sources in the order their compiles were started, from the command lines in build.log.
    QStringList startOrder() const {
        QStringList names;
        for (const QString& line : QString::fromUtf8(readBytes(game("build.log"))).split('\n')) {
            const qsizetype c = line.indexOf(" -c ");
            if (line.startsWith("$ ") && c > 0) names << QFileInfo(line.mid(c + 4).section(' ', 0, 0)).fileName();
        }
        return names;
    }
    // A build that must end; its finished() argument.
    bool buildToEnd(GameBuilder& builder) {
        QSignalSpy finished(&builder, &GameBuilder::finished);
        if (!builder.build(disc())) return false;
        if (!finished.wait(30000) || finished.count() != 1) return false;
        return finished[0][0].toBool();
    }

private slots:
    void init() {
        home_ = new LauncherTestHome;
        qputenv("ZR4_TARVEX", FAKES_DIR "/fake-tarvex");
        qputenv("ZR4_CC", FAKES_DIR "/fake-cc");
        qputenv("ZR4_INCLUDE", home_->path("include").toUtf8());
        qputenv("ZR4_RUNTIME_LIB", home_->path("lib/libzr4rt.so").toUtf8());
        qputenv("FAKE_DIR", home_->path().toUtf8());
        for (const char* name : {"FAKE_TARVEX", "FAKE_SOURCES", "FAKE_CC_FAIL", "FAKE_CC_HANG", "FAKE_CC_SLEEP",
                                 "FAKE_CC_BARRIER", "FAKE_LINK"})
            qunsetenv(name);
        writeBytes(home_->path("include/zr4rt/guest.h"), "/* guest */\n");
        writeBytes(home_->path("lib/libzr4rt.so"), "runtime");
        writeBytes(disc(), "disc");
        clockMs_ = 0;
    }
    void cleanup() { delete home_; }

    void missingPrerequisites_data() {
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("value");  // HOME/ stands for the test home
        QTest::addColumn<QString>("error");
        QTest::newRow("external") << "ZR4_GAME_LIB" << "/x/zr4_game.so"
                                  << "ZR4_GAME_LIB is set: the game is built outside the launcher.";
        QTest::newRow("disc") << "" << "" << "The game disc image isn't there any more: HOME/disc.iso";
        QTest::newRow("recompiler") << "ZR4_TARVEX" << "HOME/disc.iso" << "The recompiler is missing: HOME/disc.iso";
        QTest::newRow("headers") << "ZR4_INCLUDE" << "HOME/lib" << "The runtime's headers are missing: HOME/lib";
        QTest::newRow("runtime") << "ZR4_RUNTIME_LIB" << "HOME/none.so" << "The game runtime is missing: HOME/none.so";
        QTest::newRow("compiler") << "ZR4_CC" << "no-such-cc"
                                  << "Building the game needs a C compiler. Install clang (or gcc) with your "
                                     "distribution's package manager, then try again.";
    }
    void missingPrerequisites() {
        QFETCH(QString, variable);
        QFETCH(QString, value);
        QFETCH(QString, error);
        value.replace("HOME/", home_->path() + "/");
        error.replace("HOME/", home_->path() + "/");
        const QByteArray oldPath = qgetenv("PATH");
        if (variable == "ZR4_CC") qputenv("PATH", home_->path("empty").toUtf8());
        if (!variable.isEmpty()) qputenv(variable.toUtf8().constData(), value.toUtf8());
        if (variable.isEmpty()) QFile::remove(disc());
        GameBuilder builder;
        QSignalSpy building(&builder, &GameBuilder::buildingChanged);
        QSignalSpy errors(&builder, &GameBuilder::errorChanged);
        const bool started = builder.build(disc());
        const bool again = builder.build(disc());
        qputenv("PATH", oldPath);
        QVERIFY(!started);
        QVERIFY(!again);
        QCOMPARE(builder.error(), error);
        QCOMPARE(builder.errorDetails(), QString());
        QCOMPARE(errors.count(), 1);
        QCOMPARE(building.count(), 0);
        QVERIFY(!QFile::exists(game("build.log")));
        QCOMPARE(errors.count(), 1);  // the same error again changes nothing
    }

    void buildRunsEveryStageWithItsArguments() {
        qputenv("FAKE_SOURCES", "shard_0000.c:10 shard_0001.c:300 functions.c:0 notes.txt:5 shard_x.h:9");
        qputenv("FAKE_CC_BARRIER", "3");
        writeBytes(game("zr4_game.so"), "old library");
        writeBytes(game("gen/stale.c"), "left from before");
        GameBuilder builder;
        builder.setHardwareThreads(8);
        QSignalSpy building(&builder, &GameBuilder::buildingChanged);
        QSignalSpy finished(&builder, &GameBuilder::finished);
        QStringList statuses;
        connect(&builder, &GameBuilder::statusChanged, this, [&] { statuses << builder.status(); });
        const QString stampAtStart = computeBuildStamp(ToolPaths::resolve());
        QVERIFY(builder.build(disc()));
        QVERIFY(builder.building());
        QCOMPARE(building.count(), 1);
        QVERIFY(!builder.build(disc()));  // one build at a time
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0], QVariant(true));
        QCOMPARE(building.count(), 2);
        QCOMPARE(statuses, (QStringList{"Recompiling the game's program…", "Compiling the game (fake-cc)…",
                                        "Linking the game…", ""}));

        const QString gen = game("gen");
        QCOMPARE(lines("tarvex.args"), (QStringList{"lift", disc(), "-o", gen, "--check-ret", "--shard", "50"}));
        // Largest first (0 bytes weighs 1), all three at once on 8 threads; only shard_*.c and functions.c.
        QCOMPARE(startOrder(), (QStringList{"shard_0001.c", "shard_0000.c", "functions.c"}));
        QCOMPARE(mostAtOnce(trace()), 3);
        const QStringList flags{"-std=c11", "-O2", "-ffp-contract=off", "-frounding-math", "-I" + home_->path("include")};
        const QStringList compile = flags + QStringList{"-c", gen + "/shard_0000.c", "-o", game("obj/shard_0000.o")};
        QCOMPARE(lines("cc.shard_0000.c.args"), compile);
        const QStringList link = flags + QStringList{"-shared", "-Wl,--no-undefined", game("obj/shard_0001.o"),
                                     game("obj/shard_0000.o"), game("obj/functions.o"), "-L" + home_->path("lib"),
                                     "-lzr4rt", "-Wl,-rpath,$ORIGIN", "-o", game("zr4_game.so.tmp")};
        QCOMPARE(lines("link.args"), link);

        QCOMPARE(readBytes(game("zr4_game.so")), QByteArray("library\n"));
        QVERIFY(!QFile::exists(game("zr4_game.so.tmp")));
        QVERIFY(!QFileInfo::exists(gen));
        QVERIFY(!QFileInfo::exists(game("obj")));
        QCOMPARE(readBytes(game("build-stamp")), stampAtStart.toLatin1() + "\n");
        QCOMPARE(readBytes(game("build-xbe-sha1")), QByteArray("00112233445566778899aabbccddeeff00112233\n"));
        QVERIFY(!builder.needed());
        builder.setDiscSha1("00112233445566778899aabbccddeeff00112233");
        QVERIFY(!builder.needed());
        QCOMPARE(builder.progress(), 1.0);
        QCOMPARE(builder.stage(), 0);

        const QStringList log = QString::fromUtf8(readBytes(builder.logPath())).split('\n');
        QCOMPARE(log.first(), "Building the game from " + disc());
        QCOMPARE(log[1], QString("$ " FAKES_DIR "/fake-tarvex lift ") + disc() + " -o " + gen +
                             " --check-ret --shard 50");
        QCOMPARE(log[2], QString("tarvex: lifting"));
        QVERIFY(log.contains("compiled shard_0000.c"));
        QCOMPARE(log[log.size() - 2], "Built " + game("zr4_game.so"));
        QCOMPARE(log.last(), QString());
    }

    void hintsFileIsPassedWhenItExists() {
        writeBytes(home_->dataDir() + "/build/hints.txt", "0x00011000\n");
        GameBuilder builder;
        QVERIFY(buildToEnd(builder));
        const QStringList args = lines("tarvex.args");
        QCOMPARE(args.mid(args.size() - 2), (QStringList{"--hints", home_->dataDir() + "/build/hints.txt"}));
    }

    void jobsNeverOutnumberTheThreads_data() {
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
    }
    void jobsNeverOutnumberTheThreads() {
        QFETCH(int, threads);
        qputenv("FAKE_SOURCES", "shard_0000.c:5 shard_0001.c:50 shard_0002.c:40 shard_0003.c:30 functions.c:20");
        qputenv("FAKE_CC_SLEEP", "0.1");
        qputenv("FAKE_CC_BARRIER", QByteArray::number(threads));
        GameBuilder builder;
        builder.setHardwareThreads(threads);
        QVERIFY(buildToEnd(builder));
        QCOMPARE(startOrder(), (QStringList{"shard_0001.c", "shard_0002.c", "shard_0003.c", "functions.c",
                                            "shard_0000.c"}));
        QCOMPARE(mostAtOnce(trace()), threads);
    }

    void failures_data() {
        QTest::addColumn<QString>("tarvex");
        QTest::addColumn<QString>("sources");
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("details");  // a line the log tail must show
        QTest::addColumn<QByteArray>("leftover");  // a temporary library from before the build, when not empty
        QTest::newRow("recompiler exits 3") << "exit3" << "functions.c:1" << "ok"
                                            << "Recompiling the game's program failed (exit 3)."
                                            << "error: 2 instructions left unimplemented" << QByteArray();
        QTest::newRow("no cflags.txt") << "noflags" << "functions.c:1" << "ok"
                                       << "The recompiler wrote no compiler flags." << "tarvex: done" << QByteArray();
        QTest::newRow("no sources") << "ok" << "" << "ok" << "The recompiler wrote no code." << "tarvex: done"
                                    << QByteArray();
        QTest::newRow("link without output") << "ok" << "functions.c:1" << "noout"
                                             << "Linking the game failed (exit 0)." << "linked nothing" << QByteArray();
        // A launcher that quit or was killed while it linked left its half-written output behind: a link
        // that writes nothing must not install that.
        QTest::newRow("link without output, a killed launcher's output left")
            << "ok" << "functions.c:1" << "noout" << "Linking the game failed (exit 0)." << "linked nothing"
            << QByteArray("half a library from an earlier build");
    }
    void failures() {
        QFETCH(QString, tarvex);
        QFETCH(QString, sources);
        QFETCH(QString, link);
        QFETCH(QString, error);
        QFETCH(QString, details);
        QFETCH(QByteArray, leftover);
        qputenv("FAKE_TARVEX", tarvex.toUtf8());
        qputenv("FAKE_SOURCES", sources.toUtf8());
        qputenv("FAKE_LINK", link.toUtf8());
        writeBytes(game("zr4_game.so"), "old library");
        writeBytes(game("build-stamp"), "old stamp\n");
        if (!leftover.isEmpty()) writeBytes(game("zr4_game.so.tmp"), leftover);
        GameBuilder builder;
        QSignalSpy errors(&builder, &GameBuilder::errorChanged);
        QVERIFY(!buildToEnd(builder));
        QCOMPARE(builder.error(), error);
        QVERIFY2(builder.errorDetails().split('\n').contains(details), qPrintable(builder.errorDetails()));
        QVERIFY(!builder.errorDetails().contains("$ "));
        QCOMPARE(errors.count(), 1);
        QCOMPARE(builder.status(), QString());
        QCOMPARE(builder.progress(), 0.0);
        QCOMPARE(builder.detail(), QString());
        QCOMPARE(builder.remaining(), -1);
        QVERIFY(!builder.building());
        QVERIFY(builder.needed());
        QCOMPARE(readBytes(game("zr4_game.so")), QByteArray("old library"));
        QCOMPARE(readBytes(game("build-stamp")), QByteArray("old stamp\n"));
        QVERIFY(!QFile::exists(game("zr4_game.so.tmp")));
        QVERIFY(QFile::exists(builder.logPath()));
        builder.clearError();
        QCOMPARE(builder.error(), QString());
        QCOMPARE(errors.count(), 2);
    }

    // Programs that cannot be started, and a library that cannot be put in place.
    void startAndInstallFailures_data() {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QString>("error");
        QTest::newRow("recompiler") << "recompiler" << "The recompiler couldn't start.";
        QTest::newRow("compiler") << "compiler" << "Compiling the game failed (exit -1).";
        QTest::newRow("linker") << "linker" << "The linker couldn't start.";
        QTest::newRow("rename") << "rename" << "Couldn't write HOME/data/zr4-native/game/zr4_game.so.";
    }
    void startAndInstallFailures() {
        QFETCH(QString, broken);
        QFETCH(QString, error);
        error.replace("HOME/", home_->path() + "/");
        const QString badInterpreter = home_->path("bin/bad");
        writeBytes(badInterpreter, "#!/nonexistent/interpreter\n");
        QFile::setPermissions(badInterpreter, QFile::ReadOwner | QFile::ExeOwner);
        if (broken == "recompiler") qputenv("ZR4_TARVEX", badInterpreter.toUtf8());
        if (broken == "compiler") qputenv("ZR4_CC", badInterpreter.toUtf8());
        if (broken == "linker") {
            // A compiler that is gone by the time the link starts.
            const QString cc = home_->path("bin/vanishing-cc");
            writeBytes(cc, "#!/bin/bash\n\"" FAKES_DIR "/fake-cc\" \"$@\"\nstatus=$?\nmv \"$0\" \"$0.gone\"\nexit $status\n");
            QFile::setPermissions(cc, QFile::ReadOwner | QFile::ExeOwner | QFile::WriteOwner);
            qputenv("ZR4_CC", cc.toUtf8());
        }
        if (broken == "rename") QDir().mkpath(game("zr4_game.so/in-the-way"));
        GameBuilder builder;
        QSignalSpy finished(&builder, &GameBuilder::finished);
        builder.build(disc());
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 20000);
        QTest::qWait(100);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0], QVariant(false));
        QCOMPARE(builder.error(), error);
        QVERIFY(!builder.building());
        QVERIFY(!QFile::exists(game("zr4_game.so.tmp")));
        QVERIFY(!QFile::exists(game("build-stamp")));
    }

    void failingJobStopsTheOthers() {
        qputenv("FAKE_SOURCES", "shard_0000.c:30 shard_0001.c:20 shard_0002.c:10");
        qputenv("FAKE_CC_FAIL", "shard_0002.c");
        qputenv("FAKE_CC_HANG", "shard_0000.c,shard_0001.c");
        GameBuilder builder;
        // All three jobs run at once whatever this machine has: with two, the hung ones would hold both slots.
        builder.setHardwareThreads(4);
        QSignalSpy finished(&builder, &GameBuilder::finished);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(builder.build(disc()));
        QVERIFY(finished.wait(30000));
        QVERIFY(timer.elapsed() < 10000);
        QTest::qWait(300);  // any late event of a killed job would arrive now
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0], QVariant(false));
        QCOMPARE(builder.error(), QString("Compiling the game failed (exit 1)."));
        QVERIFY(builder.errorDetails().contains("shard_0002.c:1:1: error: fake failure"));
        const QByteArray log = readBytes(builder.logPath());
        QVERIFY2(!log.contains("output of the hung"), log);
        for (const QString& pid : lines("cc.pids")) QVERIFY2(!QFileInfo::exists("/proc/" + pid + "/cmdline"), qPrintable(pid));
        QVERIFY(QFileInfo::exists(game("gen")));  // kept for inspection
    }

    void cancelDuringTheLinkKeepsTheOldLibrary() {
        qputenv("FAKE_LINK", "sleep");
        writeBytes(game("zr4_game.so"), "old library");
        writeBytes(game("build-stamp"), "old stamp\n");
        GameBuilder builder;
        QSignalSpy finished(&builder, &GameBuilder::finished);
        QSignalSpy errors(&builder, &GameBuilder::errorChanged);
        QVERIFY(builder.build(disc()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(game("zr4_game.so.tmp")), 20000);
        QCOMPARE(builder.stage(), 3);
        builder.cancel();
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0], QVariant(false));
        QCOMPARE(builder.status(), QString("Building was cancelled."));
        QCOMPARE(errors.count(), 0);
        QVERIFY(!QFile::exists(game("zr4_game.so.tmp")));
        QCOMPARE(readBytes(game("zr4_game.so")), QByteArray("old library"));
        QCOMPARE(readBytes(game("build-stamp")), QByteArray("old stamp\n"));
        builder.cancel();  // idle: nothing happens
        QCOMPARE(finished.count(), 1);
    }

    // A cancel stops what a tool started as well (a compiler driver's cc1, the linker clang runs): a
    // survivor would go on using the processor and write the temporary library again.
    void cancelStopsWhatAToolStarted() {
        qputenv("FAKE_LINK", "child");
        GameBuilder builder;
        QVERIFY(builder.build(disc()));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(game("zr4_game.so.tmp")) && QFile::exists(home_->path() + "/link.child"), 20000);
        const QString child = lines("link.child").value(0);
        QVERIFY(!child.isEmpty());
        builder.cancel();
        QVERIFY(!QFile::exists(game("zr4_game.so.tmp")));
        // Gone, or a zombie until its new parent reaps it: in no case still running.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists("/proc/" + child + "/cmdline") ||
                                     readBytes("/proc/" + child + "/cmdline").isEmpty(),
                                 5000);
    }

    // A tool that dies by itself can leave a process of its own running (a compiler driver killed while
    // its linker works): the failed build stops it too, so it writes no temporary library after the build.
    void failedToolTakesWhatItStartedWithIt() {
        qputenv("FAKE_LINK", "orphan");
        writeBytes(game("zr4_game.so"), "old library");
        GameBuilder builder;
        QVERIFY(!buildToEnd(builder));
        QVERIFY2(builder.error().startsWith("Linking the game failed (exit "), qPrintable(builder.error()));
        const QString child = lines("link.child").value(0);
        QVERIFY(!child.isEmpty());
        // Gone, or a zombie until its new parent reaps it: in no case still running.
        const QString cmdline = "/proc/" + child + "/cmdline";
        const auto ended = [&] { return !QFileInfo::exists(cmdline) || readBytes(cmdline).isEmpty(); };
        const auto leaveNothing = qScopeGuard([&] { if (!ended()) ::kill(pid_t(child.toLongLong()), SIGKILL); });
        QTest::qWait(1500);
        QVERIFY(ended());
        QVERIFY(!QFile::exists(game("zr4_game.so.tmp")));
        QCOMPARE(readBytes(game("zr4_game.so")), QByteArray("old library"));
    }

    // A launcher that ends without running its destructors (Ctrl+C in the terminal it was started from, a
    // kill) takes the build's tools with it. They lead process groups of their own, so the terminal's
    // signal to the launcher's group no longer reaches them: the recompiler would go on for minutes.
    void toolsEndWithTheLauncher_data() {
        QTest::addColumn<bool>("wholeGroup");
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("Ctrl+C in its terminal") << true << int(SIGINT);
        QTest::newRow("launcher killed") << false << int(SIGKILL);
    }
    void toolsEndWithTheLauncher() {
        QFETCH(bool, wholeGroup);
        QFETCH(int, signalNumber);
        qputenv("FAKE_TARVEX", "sleep");
        checkToolEndsWithLauncher(LAUNCHER_CHILD, {"build", disc()}, home_->path("tarvex.pid"), QByteArray(),
                                  wholeGroup, signalNumber);
    }

    // A launcher killed while it installs a build, after the new library took the old one's place: what it
    // leaves must not pass the new library off as the build of the disc the old one was made from. A
    // rebuild for another disc keeps the same stamp, so only the disc identity tells the two apart.
    void killedWhileInstallingLeavesNoLibraryPassingForAnotherDisc_data() {
        QTest::addColumn<QString>("killAt");
        QTest::newRow("before the stamp") << "/build-stamp";
        QTest::newRow("before the disc identity") << "/build-xbe-sha1";
    }
    void killedWhileInstallingLeavesNoLibraryPassingForAnotherDisc() {
        QFETCH(QString, killAt);
        const QString discA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";  // the fake recompiler reports 0011…
        writeBytes(game("zr4_game.so"), "disc A's library\n");
        writeBytes(game("build-stamp"), computeBuildStamp(ToolPaths::resolve()).toLatin1() + "\n");
        writeBytes(game("build-xbe-sha1"), discA.toLatin1() + "\n");
        {
            GameBuilder before;
            before.setDiscSha1(discA);
            QVERIFY(!before.needed());
        }

        QProcess launcher;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", KILL_AT_OPEN);
        env.insert("ZR4_KILL_AT_OPEN", killAt);
        launcher.setProcessEnvironment(env);
        launcher.start(LAUNCHER_CHILD, {"build", disc()});
        QVERIFY(launcher.waitForFinished(30000));
        QCOMPARE(launcher.exitStatus(), QProcess::CrashExit);
        QCOMPARE(readBytes(game("zr4_game.so")), QByteArray("library\n"));  // the other disc's build is in

        GameBuilder after;
        after.setDiscSha1(discA);
        QVERIFY(after.needed());
    }

    // The disc at the saved path was replaced after the window identified it (another version copied over
    // it while the launcher was open): the build reads the disc that is there now, and once it has been
    // built from it the library matches that disc, so Play is offered and not "Build the game" for ever.
    void buildFromAReplacedDiscEndsTheNeedForABuild() {
        const QString identified = "ffffffffffffffffffffffffffffffffffffffff";  // the fake recompiler reports 0011…
        GameBuilder builder;
        builder.setDiscSha1(identified);
        QVERIFY(builder.needed());
        QVERIFY(buildToEnd(builder));
        QCOMPARE(readBytes(game("build-xbe-sha1")), QByteArray("00112233445566778899aabbccddeeff00112233\n"));
        QVERIFY(!builder.needed());
        QVERIFY(buildToEnd(builder));
        QVERIFY(!builder.needed());
        // A disc chosen afterwards is judged as before.
        builder.setDiscSha1(identified);
        QVERIFY(builder.needed());
    }

    // A build log that the player cannot write or remove (left by a build under another user, or on a file
    // system mounted read-only) still holds an earlier build's lines: a failing build must not show them as
    // its own.
    void earlierBuildLogThatCannotBeWritten() {
        qputenv("FAKE_TARVEX", "exit3");
        const QByteArray earlier = "shard_0003.c:812:5: error: use of undeclared identifier 'zr4_x87_fyl2x'\n";
        QVERIFY(writeBytes(game("build.log"), earlier));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", REFUSE_OPEN);
        env.insert("ZR4_REFUSE_OPEN", "/build.log");
        const RunResult launcher = runProgram(LAUNCHER_CHILD, {"build-to-end", disc()}, 30000, env);
        QCOMPARE(launcher.exitCode, 0);
        const QJsonObject out = QJsonDocument::fromJson(launcher.out.trimmed().split('\n').last()).object();
        QVERIFY2(out.contains("details"), launcher.out.constData());
        QCOMPARE(out.value("error").toString(), QString("Recompiling the game's program failed (exit 3)."));
        QCOMPARE(out.value("details").toString(), QString());
        QCOMPARE(readBytes(game("build.log")), earlier);  // the refusal was real
    }

    // Output that stops mid-line still ends its line in the log, so the next command starts a line.
    void outputWithoutANewlineEndsItsLine() {
        qputenv("FAKE_TARVEX_NO_NEWLINE", "1");
        GameBuilder builder;
        QSignalSpy finished(&builder, &GameBuilder::finished);
        QVERIFY(builder.build(disc()));
        QVERIFY(finished.wait(30000));
        const QByteArray log = readBytes(builder.logPath());
        QVERIFY2(log.contains("no newline here\n$ "), log);
    }

    void refreshDuringABuildChangesNothing() {
        qputenv("FAKE_TARVEX", "sleep");
        writeBytes(game("zr4_game.so"), "library");
        writeBytes(game("build-stamp"), computeBuildStamp(ToolPaths::resolve()).toLatin1());
        GameBuilder builder;
        QVERIFY(!builder.needed());
        QSignalSpy needed(&builder, &GameBuilder::neededChanged);
        QVERIFY(builder.build(disc()));
        writeBytes(home_->dataDir() + "/build/hints.txt", "0x1\n");
        builder.refresh();
        QCOMPARE(needed.count(), 0);
        QVERIFY(!builder.needed());
        builder.cancel();
        QVERIFY(builder.needed());  // the end of the build refreshes
        QCOMPARE(needed.count(), 1);
    }

    // A compile that hangs while only a sliver of the bytes is done: the estimate grows but stays a
    // number of seconds, never a negative one.
    void estimateAfterALongHangStaysPositive() {
        qputenv("FAKE_SOURCES", "shard_0000.c:3000000 functions.c:0");
        qputenv("FAKE_CC_HANG", "shard_0000.c");
        GameBuilder builder;
        builder.setHardwareThreads(2);
        builder.setClock([this] { return clockMs_; });
        clockMs_ = 0;
        QVERIFY(builder.build(disc()));
        QTRY_COMPARE_WITH_TIMEOUT(builder.detail(), QString("1 of 2 parts"), 20000);
        const QList<QPair<int, int>> cases{{100, 300000003}, {1000, std::numeric_limits<int>::max()},
                                           {100000, std::numeric_limits<int>::max()}};
        for (const auto& [seconds, remaining] : cases) {
            clockMs_ = qint64(seconds) * 1000;
            builder.onTick();
            QCOMPARE(builder.remaining(), remaining);
        }
        builder.cancel();
    }

    // Stage 1 eases towards 0.05, stage 2 moves with the bytes compiled and estimates the rest from the
    // rate so far, stage 3 eases towards 0.995 and counts 3, 2, 1.
    void progressAndEstimate() {
        qputenv("FAKE_SOURCES", "shard_0000.c:250000 shard_0001.c:250000 shard_0002.c:250000 shard_0003.c:250000");
        qputenv("FAKE_CC_HANG", "shard_0001.c,shard_0002.c,shard_0003.c");
        qputenv("FAKE_TARVEX", "sleep");
        GameBuilder builder;
        builder.setHardwareThreads(4);
        builder.setClock([this] { return clockMs_; });
        clockMs_ = 100000;
        QSignalSpy progress(&builder, &GameBuilder::progressChanged);
        QVERIFY(builder.build(disc()));
        QCOMPARE(progress.count(), 1);
        QCOMPARE(builder.detail(), QString("Reading the disc and translating its program to C"));
        QCOMPARE(builder.remaining(), -1);
        clockMs_ += 3000;
        builder.onTick();
        QVERIFY(qAbs(builder.progress() - 0.05 * (1 - std::exp(-1.0))) < 1e-9);
        QVERIFY(qAbs(builder.progress() - 0.0316) < 0.0001);
        QCOMPARE(builder.elapsed(), 3);
        clockMs_ += 57000;
        builder.onTick();
        QVERIFY(builder.progress() < 0.05 && builder.progress() > 0.0499);
        builder.cancel();
        QCOMPARE(builder.progress(), 0.0);
        QCOMPARE(builder.elapsed(), 60);  // kept after the end

        // Stage 2: one of four equal parts done.
        qputenv("FAKE_TARVEX", "ok");
        clockMs_ = 200000;
        QVERIFY(builder.build(disc()));
        QCOMPARE(builder.elapsed(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(builder.detail(), QString("1 of 4 parts"), 20000);
        QVERIFY(qAbs(builder.progress() - 0.28) < 1e-9);
        clockMs_ += 2999;
        builder.onTick();
        QCOMPARE(builder.remaining(), -1);  // no estimate in the first 3 seconds
        QCOMPARE(builder.stage(), 2);
        clockMs_ += 2001;
        progress.clear();
        builder.onTick();
        QCOMPARE(builder.remaining(), 18);  // 750000 / (250000 / 5 s) + 3
        QCOMPARE(builder.elapsed(), 5);
        QCOMPARE(progress.count(), 1);
        builder.cancel();

        // Stage 3: the link runs until cancelled.
        qunsetenv("FAKE_CC_HANG");
        qputenv("FAKE_LINK", "sleep");
        clockMs_ = 300000;
        QVERIFY(builder.build(disc()));
        QTRY_COMPARE_WITH_TIMEOUT(builder.stage(), 3, 20000);
        QCOMPARE(builder.progress(), 0.97);
        QCOMPARE(builder.detail(), QString("Joining the parts into the game library"));
        QList<int> countdown;
        for (int ms : {500, 1000, 1000, 1000, 60000}) {
            clockMs_ += ms;
            builder.onTick();
            countdown << builder.remaining();
            QVERIFY(builder.progress() > 0.97 && builder.progress() < 0.995);
        }
        QCOMPARE(countdown, (QList<int>{3, 2, 1, 1, 1}));
        builder.cancel();
        QCOMPARE(builder.remaining(), -1);
    }
};

QTEST_GUILESS_MAIN(GameBuilderTest)
#include "gamebuilder_test.moc"
