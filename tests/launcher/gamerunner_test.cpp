// The game runner on a fake runner that records its command line and environment: the checks before a
// start, the online variables, MangoHud, the outcomes, and a game that outlives the launcher.
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>
#include <qplatformdefs.h>

#include <signal.h>
#include <sys/stat.h>

#include "GameRunner.h"
#include "LauncherTestHome.h"
#include "ToolPaths.h"

class GameRunnerTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;
    // Reset in init to a four-byte file in the test home. Some rows of checksBeforeStart remove it
    // or clear the path.
    QString disc_;

    // Reads a file that the fake runner wrote into FAKE_DIR, which is the test home. Empty lines
    // are dropped.
    QStringList lines(const QString& file) {
        return QString::fromUtf8(readBytes(home_->path(file))).split('\n', Qt::SkipEmptyParts);
    }
    // Splits each line at its first '=', so values keep any further '='. For example,
    // "ZR4_NET_TOKEN==x=" gives the key ZR4_NET_TOKEN and the value "=x=". Lines with no '=', or
    // starting with one, are skipped.
    QMap<QString, QString> gameEnvironment() {
        QMap<QString, QString> env;
        for (const QString& line : lines("runner.env")) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0) env.insert(line.left(eq), line.mid(eq + 1));
        }
        return env;
    }
    // Plays and waits for the end; the finished() arguments.
    QVariantList playToEnd(GameRunner& runner, bool mangohud = false, const QVariantMap& online = {}) {
        QSignalSpy finished(&runner, &GameRunner::finished);
        if (!runner.play(disc_, mangohud, online)) return {};
        // finished may already have fired during play(); the isEmpty check avoids waiting 20 s for
        // a second emission. An empty list means play() refused, the wait timed out, or finished
        // fired more than once.
        if (finished.isEmpty() && !finished.wait(20000)) return {};
        return finished.size() == 1 ? finished[0] : QVariantList{};
    }

private slots:
    void init() {
        home_ = new LauncherTestHome;
        qputenv("FAKE_DIR", home_->path().toUtf8());
        qputenv("ZR4_RUN", FAKES_DIR "/fake-runner");
        qunsetenv("FAKE_RUNNER");
        // Online variables inherited from the shell are cleared, so only what a test sets can
        // reach the game.
        for (const char* name : {"ZR4_NET_SERVER", "ZR4_NET_TOKEN", "ZR4_NET_VADDR"}) qunsetenv(name);
        disc_ = home_->path("disc.iso");
        QVERIFY(writeBytes(disc_, "disc"));
        // A library is present, so the pre-start checks pass unless a row removes it.
        QVERIFY(writeBytes(ToolPaths::resolve().gameLib, "library"));
    }
    void cleanup() { delete home_; }

    void checksBeforeStart_data() {
        QTest::addColumn<QString>("broken");
        QTest::addColumn<QString>("error");
        // DISC, HOME and LIB are placeholders; the test replaces them with real paths before
        // comparing.
        QTest::newRow("no disc") << "disc" << "The game disc image isn't there any more: DISC";
        QTest::newRow("empty disc path") << "emptydisc" << "The game disc image isn't there any more: ";
        QTest::newRow("runner missing") << "runner" << "The game runtime is missing: HOME/zr4-run";
        // ZR4_RUN is pointed at the disc image, a file without execute permission, so the message
        // names HOME/disc.iso.
        QTest::newRow("runner not executable") << "runnerexec" << "The game runtime is missing: HOME/disc.iso";
        QTest::newRow("no library") << "lib" << "The game hasn't been recompiled from the disc yet (LIB is missing).";
    }
    void checksBeforeStart() {
        QFETCH(QString, broken);
        QFETCH(QString, error);
        const ToolPaths paths = ToolPaths::resolve();
        error.replace("DISC", disc_).replace("HOME", home_->path()).replace("LIB", paths.gameLib);
        if (broken == "disc") QFile::remove(disc_);
        if (broken == "emptydisc") disc_.clear();
        if (broken == "runner") qputenv("ZR4_RUN", home_->path("zr4-run").toUtf8());
        if (broken == "runnerexec") qputenv("ZR4_RUN", disc_.toUtf8());
        if (broken == "lib") QFile::remove(paths.gameLib);
        GameRunner runner;
        QSignalSpy errorChanged(&runner, &GameRunner::errorChanged);
        QVERIFY(!runner.play(disc_, false));
        QCOMPARE(runner.error(), error);
        QCOMPARE(runner.errorDetails(), QString());
        QCOMPARE(runner.status(), QString());
        QVERIFY(!runner.running());
        // errorChanged fires once for the refusal and once more for clearError(), giving 2 by the
        // end.
        QCOMPARE(errorChanged.size(), 1);
        // No runner.args file means the fake runner was never started.
        QVERIFY(!QFile::exists(home_->path("runner.args")));
        runner.clearError();
        QCOMPARE(runner.error(), QString());
        QCOMPARE(errorChanged.size(), 2);
    }

    // Offline, the launcher's own online variables never reach the game; the log folder exists first.
    void offlineCommandLine() {
        // These two are set in the launcher's own environment; an offline start must strip them
        // from the game's.
        qputenv("ZR4_NET_TOKEN", "0123456789abcdef");
        qputenv("ZR4_NET_SERVER", "example.org:1");
        qputenv("OTHER_VARIABLE", "kept");
        const ToolPaths paths = ToolPaths::resolve();
        GameRunner runner;
        QSignalSpy running(&runner, &GameRunner::runningChanged);
        QCOMPARE(playToEnd(runner), (QVariantList{0, false}));
        // Two changes, running becoming true and then false.
        QCOMPARE(running.size(), 2);
        QCOMPARE(lines("runner.args"), (QStringList{"--iso", disc_, "--game", paths.gameLib, "--data-dir",
                                                    paths.dataDir, "--log", paths.dataDir + "/logs/last-run.log"}));
        QCOMPARE(runner.logPath(), paths.dataDir + "/logs/last-run.log");
        QVERIFY(QFileInfo(paths.dataDir + "/logs").isDir());
        const auto env = gameEnvironment();
        QVERIFY(!env.contains("ZR4_NET_TOKEN"));
        QVERIFY(!env.contains("ZR4_NET_SERVER"));
        QVERIFY(!env.contains("ZR4_NET_VADDR"));
        QCOMPARE(env.value("OTHER_VARIABLE"), QString("kept"));
        QCOMPARE(runner.error(), QString());
        QVERIFY(!runner.running());
        // Unset here so the variable does not leak into later tests.
        qunsetenv("OTHER_VARIABLE");
    }

    void onlineVariables_data() {
        QTest::addColumn<QVariantMap>("online");
        QTest::addColumn<QStringList>("expected");  // server, token, vaddr
        QTest::newRow("all three") << QVariantMap{{"server", "[::1]:7000"}, {"token", "00112233aabbccdd"},
                                                  {"vaddr", "10.0.0.2"}}
                                   << QStringList{"[::1]:7000", "00112233aabbccdd", "10.0.0.2"};
        // No token in the map gives an empty ZR4_NET_TOKEN, not the launcher's ffffffffffffffff
        // value that onlineVariables sets.
        QTest::newRow("no token") << QVariantMap{{"server", "h:1"}, {"vaddr", "10.0.0.3"}}
                                  << QStringList{"h:1", "", "10.0.0.3"};
        QTest::newRow("= in a value") << QVariantMap{{"server", "a=b=c:9"}, {"token", "=x="}, {"vaddr", "1.2.3.4"}}
                                      << QStringList{"a=b=c:9", "=x=", "1.2.3.4"};
    }
    void onlineVariables() {
        QFETCH(QVariantMap, online);
        QFETCH(QStringList, expected);
        qputenv("ZR4_NET_TOKEN", "ffffffffffffffff");
        GameRunner runner;
        QCOMPARE(playToEnd(runner, false, online), (QVariantList{0, false}));
        const auto env = gameEnvironment();
        QCOMPARE((QStringList{env.value("ZR4_NET_SERVER", "unset"), env.value("ZR4_NET_TOKEN", "unset"),
                              env.value("ZR4_NET_VADDR", "unset")}),
                 expected);
        // The static plan must list exactly these three variables, in the order server, token,
        // vaddr, whatever the map held.
        const LaunchPlan plan = GameRunner::buildLaunchPlan(disc_, false, online);
        QCOMPARE(plan.environment, (QStringList{"ZR4_NET_SERVER=" + expected[0], "ZR4_NET_TOKEN=" + expected[1],
                                                "ZR4_NET_VADDR=" + expected[2]}));
    }

    void mangohud() {
        const ToolPaths paths = ToolPaths::resolve();
        // The original PATH is kept here and restored at the end of the test.
        const QByteArray path = qgetenv("PATH");
        // Not on PATH: the runner starts directly, with no message.
        qputenv("PATH", "/usr/bin:/bin");
        GameRunner runner;
        QCOMPARE(playToEnd(runner, true), (QVariantList{0, false}));
        // "--iso" as the first argument shows that the fake runner was started directly, with no
        // wrapper in front.
        QCOMPARE(lines("runner.args").value(0), QString("--iso"));
        QVERIFY(!QFile::exists(home_->path("mangohud.args")));
        QCOMPARE(runner.error(), QString());

        // The overlay folder holds a fake mangohud. Putting it first on PATH makes the plan pick
        // it.
        qputenv("PATH", FAKES_DIR "/overlay:/usr/bin:/bin");
        const LaunchPlan plan = GameRunner::buildLaunchPlan(disc_, true, {});
        QCOMPARE(plan.program, QString(FAKES_DIR "/overlay/mangohud"));
        QCOMPARE(playToEnd(runner, true), (QVariantList{0, false}));
        // The overlay receives the runner's path followed by the same arguments the runner would
        // get directly.
        QCOMPARE(lines("mangohud.args"), (QStringList{FAKES_DIR "/fake-runner", "--iso", disc_, "--game", paths.gameLib,
                                                      "--data-dir", paths.dataDir, "--log", paths.runLog}));
        qputenv("PATH", path);
    }

    void outcomes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("details");
        QTest::newRow("exit 2") << "exit:2" << 2 << "The game stopped with an error (exit code 2)." << true;
        QTest::newRow("exit 74") << "exit:74" << 74 << "The game stopped with an error (exit code 74)." << true;
        QTest::newRow("crash") << "crash" << int(SIGSEGV) << "The game crashed." << true;
        QTest::newRow("exit 0") << "exit:0" << 0 << "" << false;
        // With no log written, the details are empty. The earlier game's line is never offered in
        // their place.
        QTest::newRow("no log") << "nolog" << 127 << "The game stopped with an error (exit code 127)." << false;
    }
    void outcomes() {
        QFETCH(QString, mode);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        QFETCH(bool, details);
        qputenv("FAKE_RUNNER", mode.toUtf8());
        const ToolPaths paths = ToolPaths::resolve();
        GameRunner runner;
        // The log of an earlier game: never shown as this one's.
        QVERIFY(writeBytes(paths.runLog, "an earlier game\n"));
        const QVariantList end = playToEnd(runner);
        // The second finished() argument is true for every mode except a clean exit 0.
        QCOMPARE(end.value(1).toBool(), mode != "exit:0");
        // A crash ends by signal, so its exit code is not compared.
        if (mode != "crash") QCOMPARE(end.value(0).toInt(), exitCode);
        QCOMPARE(runner.error(), error);
        QStringList expected;
        if (mode == "crash") expected << "before the crash";
        else if (details) for (int i = 11; i <= 40; ++i) expected << QString("run line %1").arg(i);
        QCOMPARE(runner.errorDetails(), expected.join('\n'));
        QCOMPARE(runner.status(), QString());
        QVERIFY(!runner.running());
    }

    // The earlier game's log is cleared before a start, but what ZR4_RUN_LOG names is the player's: a
    // link to a log kept elsewhere stays a link, and a FIFO (or a device such as /dev/null) stays.
    void runLogThatIsNoPlainFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to a log") << "link";
        QTest::newRow("fifo") << "fifo";
    }
    void runLogThatIsNoPlainFile() {
        QFETCH(QString, kind);
        const QString log = home_->path("run.log");
        QVERIFY(writeBytes(home_->path("kept/run.log"), "an earlier game\n"));
        if (kind == "link") QVERIFY(QFile::link(home_->path("kept/run.log"), log));
        else QCOMPARE(::mkfifo(QFile::encodeName(log).constData(), 0600), 0);
        qputenv("ZR4_RUN_LOG", log.toUtf8());
        qputenv("FAKE_RUNNER", "nolog");
        GameRunner runner;
        const QVariantList end = playToEnd(runner);
        qunsetenv("ZR4_RUN_LOG");
        // nolog ends with 127 and an error flag.
        QCOMPARE(end, (QVariantList{127, true}));
        QT_STATBUF st;
        // lstat, not stat, so the link itself is examined and not the file it points to.
        QCOMPARE(QT_LSTAT(QFile::encodeName(log).constData(), &st), 0);
        QVERIFY(kind == "link" ? S_ISLNK(st.st_mode) : S_ISFIFO(st.st_mode));
        QCOMPARE(runner.errorDetails(), QString());  // never the earlier game's lines
    }

    // An earlier game's log that the player cannot write: it cannot be emptied before the start, nor can the
    // runner write this game's lines into it, so its lines must not be shown as this game's.
    void earlierRunLogThatCannotBeWritten_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("exit 2") << "exit:2" << "The game stopped with an error (exit code 2).";
        QTest::newRow("no log") << "nolog" << "The game stopped with an error (exit code 127).";
        QTest::newRow("crash") << "crash" << "The game crashed.";
    }
    void earlierRunLogThatCannotBeWritten() {
        QFETCH(QString, mode);
        QFETCH(QString, error);
        qputenv("FAKE_RUNNER", mode.toUtf8());
        const ToolPaths paths = ToolPaths::resolve();
        QVERIFY(writeBytes(paths.runLog, "an earlier game\n"));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child runs with REFUSE_OPEN preloaded and ZR4_REFUSE_OPEN naming the log. The final
        // check confirms the log stays unwritten.
        env.insert("LD_PRELOAD", REFUSE_OPEN);
        env.insert("ZR4_REFUSE_OPEN", "/last-run.log");
        // A separate launcher process is used, so the preload affects only that child and its
        // runner, never this test.
        const RunResult launcher = runProgram(LAUNCHER_CHILD, {"play-to-end", disc_}, 20000, env);
        QCOMPARE(launcher.exitCode, 0);
        // The verdict is the last line; the fake runner's refused writes are reported before it.
        const QJsonObject out = QJsonDocument::fromJson(launcher.out.trimmed().split('\n').last()).object();
        // contains("details") tells an empty value apart from a missing key.
        QVERIFY2(out.contains("details"), launcher.out.constData());
        QCOMPARE(out.value("error").toString(), error);
        QCOMPARE(out.value("details").toString(), QString());
        QCOMPARE(readBytes(paths.runLog), QByteArray("an earlier game\n"));  // the refusal was real
    }

    // A runner script whose interpreter is missing cannot start: finished(-1, true), running false.
    void startFailure() {
        const QString script = home_->path("bin/zr4-run");
        // The shebang names an interpreter that does not exist, so the process cannot be started.
        QVERIFY(writeBytes(script, "#!/nonexistent/interpreter\n"));
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
        qputenv("ZR4_RUN", script.toUtf8());
        GameRunner runner;
        QSignalSpy finished(&runner, &GameRunner::finished);
        // play() still returns true; the start failure arrives later through finished.
        QVERIFY(runner.play(disc_, false));
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished[0], (QVariantList{-1, true}));
        QVERIFY(!runner.running());
        QVERIFY2(runner.error().startsWith("The game couldn't start: "), qPrintable(runner.error()));
        QCOMPARE(runner.errorDetails(), QString());
        // Waits 100 ms to show that no second finished() follows the first.
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
    }

    void onlyOneGameAtATime() {
        // In outlive mode the fake runner keeps running, so the second play below meets a running
        // game.
        qputenv("FAKE_RUNNER", "outlive");
        GameRunner runner;
        QSignalSpy finished(&runner, &GameRunner::finished);
        QVERIFY(runner.play(disc_, false));
        QVERIFY(runner.running());
        QCOMPARE(runner.status(), QString("The game is running."));
        // A second play while a game runs is refused without setting an error.
        QVERIFY(!runner.play(disc_, false));
        QVERIFY(runner.running());
        QCOMPARE(runner.error(), QString());
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished[0], (QVariantList{0, false}));
        // The fake runner writes "survived" when it ends normally.
        QVERIFY(QFile::exists(home_->path("survived")));
    }

    // A launcher process that quits while its game runs leaves the game running.
    void gameOutlivesTheLauncher() {
        qputenv("FAKE_RUNNER", "outlive");
        // FAKE_SLEEP gives the game a 4 s life, well past the child launcher's exit.
        qputenv("FAKE_SLEEP", "4");  // well past the launcher's end even on a loaded machine
        const RunResult launcher = runProgram(LAUNCHER_CHILD, {"play", disc_}, 20000);
        QCOMPARE(launcher.exitCode, 0);
        // The fake runner records its own process id in runner.pid.
        const pid_t game = readBytes(home_->path("runner.pid")).trimmed().toInt();
        QVERIFY(game > 0);
        QVERIFY(!QFile::exists(home_->path("survived")));
        // Signal 0 sends nothing and only checks that the process exists. Together with "survived"
        // being absent, this shows the game is still running after the launcher exited.
        QCOMPARE(::kill(game, 0), 0);
        // Waits up to 15 s for the game to finish on its own.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home_->path("survived")), 15000);
        qunsetenv("FAKE_SLEEP");
    }
};

QTEST_GUILESS_MAIN(GameRunnerTest)
#include "gamerunner_test.moc"
