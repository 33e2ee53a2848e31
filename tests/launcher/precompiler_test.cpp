// The shader precompiler on a fake runner (output as it arrives, the outcomes, cancel, a launcher ended by
// a signal) and its line parser on a table.
#include <QSignalSpy>
#include <QtTest>

#include <QScopeGuard>

#include <signal.h>
#include <unistd.h>

#include "LauncherTestHome.h"
#include "ShaderPrecompiler.h"
#include "ToolPaths.h"

// Each test sets FAKE_RUNNER to choose how the fake runner behaves, then drives a
// ShaderPrecompiler and checks its signals, progress and status text.
class PrecompilerTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;

private slots:
    // Every test gets a fresh home, and FAKE_DIR points the fake runner at it, which is why the
    // tests read runner.args and runner.pid from the home path.
    void init() {
        home_ = new LauncherTestHome;
        qputenv("FAKE_DIR", home_->path().toUtf8());
        // The precompiler starts whatever ZR4_RUN names; startFailures points it elsewhere to test
        // a missing or unrunnable runtime.
        qputenv("ZR4_RUN", FAKES_DIR "/fake-runner");
        // Unset so that a mode set by one test never carries into the next; each test that needs a
        // mode sets it itself.
        qunsetenv("FAKE_RUNNER");
    }
    void cleanup() { delete home_; }

    void lines_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<double>("progress");
        QTest::addColumn<QString>("status");
        // The status right after start, as checked in splitLineAndSummary; rows the parser rejects
        // must leave it unchanged.
        const QString start = "Compiling shaders…";
        // Progress is done divided by total, so 3/10 gives 0.3, and the status appends both
        // counts.
        QTest::newRow("step") << "shaders 3/10" << 0.3 << "Compiling shaders… 3 of 10 pipelines";
        QTest::newRow("blanks and CR") << "  shaders 3/10 \r" << 0.3 << "Compiling shaders… 3 of 10 pipelines";
        // The value is numeric, 7/10 = 0.7, but the status shows the digits as written, leading
        // zeros kept.
        QTest::newRow("as written") << "shaders 007/10" << 0.7 << "Compiling shaders… 007 of 10 pipelines";
        // A zero total counts as complete, 1.0, and the status keeps its start text.
        QTest::newRow("0/0") << "shaders 0/0" << 1.0 << start;
        // Done above total is capped at 1.0, while the status still shows 12 of 10.
        QTest::newRow("more done than total") << "shaders 12/10" << 1.0 << "Compiling shaders… 12 of 10 pipelines";
        // Counts too long for any integer type still give 1.0, and the status repeats the digits
        // unchanged.
        QTest::newRow("huge") << "shaders 99999999999999999999999/99999999999999999999999" << 1.0
                              << "Compiling shaders… 99999999999999999999999 of 99999999999999999999999 pipelines";
        // The rows from here on do not have the accepted form (a sign, non-ASCII digits, a doubled
        // space, a summary line) and must leave progress and status as they were.
        QTest::newRow("sign") << "shaders -1/10" << 0.0 << start;
        QTest::newRow("other digits") << "shaders ٣/١٠" << 0.0 << start;
        QTest::newRow("two spaces") << "shaders  3/10" << 0.0 << start;
        QTest::newRow("summary") << "shaders ready: 1 pipelines" << 0.0 << start;
    }
    // Each row is parsed twice: the first parse may emit progressChanged once, and the second,
    // with the same value, must emit nothing.
    void lines() {
        QFETCH(QString, line);
        QFETCH(double, progress);
        QFETCH(QString, status);
        // The parser runs inside a started precompile; a hanging fake keeps it running.
        qputenv("FAKE_RUNNER", "hang");
        ShaderPrecompiler precompiler;
        QVERIFY(precompiler.start());
        // The spy is attached after start so that only the parser's emissions are counted.
        QSignalSpy progressChanged(&precompiler, &ShaderPrecompiler::progressChanged);
        precompiler.parsePrecompileLine(line);
        QCOMPARE(precompiler.progress(), progress);
        QCOMPARE(precompiler.status(), status);
        // Rows that expect 0.0 leave progress at its start value, so no signal at all is expected
        // for them.
        QCOMPARE(progressChanged.size(), progress == 0.0 ? 0 : 1);
        precompiler.parsePrecompileLine(line);
        QCOMPARE(progressChanged.size(), progress == 0.0 ? 0 : 1);  // no signal without a change
        // Ends the hanging fake before the precompiler is destroyed at the end of the row.
        precompiler.cancel();
    }

    // "shad", a pause, "ers 3/10\r\n": parsed once, when the newline arrives.
    void splitLineAndSummary() {
        // The fake writes one progress line in two pieces, then a summary line, and then exits
        // successfully.
        qputenv("FAKE_RUNNER", "split");
        ShaderPrecompiler precompiler;
        QSignalSpy progress(&precompiler, &ShaderPrecompiler::progressChanged);
        QSignalSpy finished(&precompiler, &ShaderPrecompiler::finished);
        QSignalSpy running(&precompiler, &ShaderPrecompiler::runningChanged);
        QList<double> values;
        // Records the value at each emission, so that the whole sequence can be checked and not
        // only the final value.
        connect(&precompiler, &ShaderPrecompiler::progressChanged, this, [&] { values << precompiler.progress(); });
        QVERIFY(precompiler.start());
        QVERIFY(precompiler.running());
        QCOMPARE(precompiler.status(), QString("Compiling shaders…"));
        // A second start while one is running is refused.
        QVERIFY(!precompiler.start());
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished[0][0].toBool(), true);
        QCOMPARE(values, (QList<double>{0.3, 1.0}));  // 0.3 once, then 1 at the end
        QCOMPARE(precompiler.progress(), 1.0);
        // The final status comes from the summary line the runner printed, not from the progress
        // lines.
        QCOMPARE(precompiler.status(), QString("Shaders ready: 3 pipelines, 2 vertex and 2 pixel shaders in 0.4 s"));
        // runningChanged fires once on start and once on finish.
        QCOMPARE(running.size(), 2);
        const ToolPaths paths = ToolPaths::resolve();
        const QString args = QString::fromUtf8(readBytes(home_->path("runner.args")));
        // The runner gets one argument per line: the precompile switch, the data directory, and a
        // log file under its logs folder.
        QCOMPARE(args, "--precompile-shaders\n--data-dir\n" + paths.dataDir + "\n--log\n" + paths.dataDir +
                           "/logs/precompile-shaders.log\n");
        // The logs folder exists once the run is over, so the log path passed above can be
        // written.
        QVERIFY(QFileInfo(paths.dataDir + "/logs").isDir());
    }

    void outcomes_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("status");
        // A run that reports no pipelines still succeeds, with an explanation in place of the
        // count.
        QTest::newRow("zero pipelines")
            << "zero" << true
            << "Nothing to compile yet: shaders are saved as the game uses them. Play a little, then precompile after the next update.";
        // A clean exit without a summary line still counts as success; the status keeps only the
        // bare prefix.
        QTest::newRow("no summary") << "silent" << true << "Shaders ready: ";
        QTest::newRow("exit 3") << "exit:3" << false << "Precompiling shaders failed (exit 3).";
        // A runner ended by a crash gets its own message instead of an exit code.
        QTest::newRow("crash") << "crash" << false << "Precompiling shaders failed: the game runtime crashed.";
    }
    void outcomes() {
        QFETCH(QString, mode);
        QFETCH(bool, ok);
        QFETCH(QString, status);
        qputenv("FAKE_RUNNER", mode.toUtf8());
        ShaderPrecompiler precompiler;
        QSignalSpy finished(&precompiler, &ShaderPrecompiler::finished);
        QVERIFY(precompiler.start());
        QVERIFY(finished.wait(20000));
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), ok);
        QCOMPARE(precompiler.status(), status);
        // Progress ends at 1 only on success; a failure resets it to 0.
        QCOMPARE(precompiler.progress(), ok ? 1.0 : 0.0);
        QVERIFY(!precompiler.running());
    }

    // Start can fail in two ways: a runtime that does not exist is refused at once, while one that
    // exists but cannot run is accepted and its failure reported through finished.
    void startFailures() {
        qputenv("ZR4_RUN", home_->path("none").toUtf8());
        ShaderPrecompiler precompiler;
        QSignalSpy running(&precompiler, &ShaderPrecompiler::runningChanged);
        // Refused before any process is made, so runningChanged never fires.
        QVERIFY(!precompiler.start());
        QCOMPARE(precompiler.status(), "The game runtime is missing: " + home_->path("none"));
        QCOMPARE(running.size(), 0);

        const QString script = home_->path("bin/zr4-run");
        // The shebang names an interpreter that is not there, so exec fails only after start has
        // returned true.
        QVERIFY(writeBytes(script, "#!/nonexistent/interpreter\n"));
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
        qputenv("ZR4_RUN", script.toUtf8());
        QSignalSpy finished(&precompiler, &ShaderPrecompiler::finished);
        QVERIFY(precompiler.start());
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), false);
        QCOMPARE(precompiler.status(), QString("Precompiling shaders failed (exit -1)."));
        QVERIFY(!precompiler.running());
    }

    void cancel() {
        qputenv("FAKE_RUNNER", "hang");
        ShaderPrecompiler precompiler;
        QSignalSpy finished(&precompiler, &ShaderPrecompiler::finished);
        QSignalSpy running(&precompiler, &ShaderPrecompiler::runningChanged);
        precompiler.cancel();  // idle: nothing
        QCOMPARE(finished.size(), 0);
        QVERIFY(precompiler.start());
        // The pid file shows that the fake has really started before the cancel.
        QTRY_VERIFY(QFile::exists(home_->path("runner.pid")));
        const pid_t pid = readBytes(home_->path("runner.pid")).trimmed().toInt();
        // Moves progress to 0.5, so that its reset to 0 by cancel can be seen.
        precompiler.parsePrecompileLine("shaders 1/2");
        precompiler.cancel();
        // cancel emits finished before it returns, so no waiting is needed.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toBool(), false);
        QCOMPARE(precompiler.status(), QString("Cancelled."));
        QCOMPARE(precompiler.progress(), 0.0);
        QCOMPARE(running.size(), 2);
        QVERIFY(!precompiler.running());
        // Signal 0 fails only once the process is gone and reaped, so cancel has waited for the
        // runner's end.
        QCOMPARE(::kill(pid, 0), -1);
        // The runner's own exit, arriving later, must not bring a second finished.
        QTest::qWait(100);
        QCOMPARE(finished.size(), 1);
    }

    // A launcher ended by a signal runs no destructor, so nothing of its own stops the precompile: the
    // runner must still end with it rather than go on compiling into the shader cache with nobody to
    // report to (and race the next launcher's precompile). The terminal's Ctrl+C reaches the whole group;
    // "kill", a task manager or a session manager reach the launcher alone.
    void runnerEndsWithTheLauncher_data() {
        QTest::addColumn<bool>("wholeGroup");
        QTest::addColumn<int>("signalNumber");
        // Only this row signals the whole process group, runner included.
        QTest::newRow("Ctrl+C in its terminal") << true << int(SIGINT);
        QTest::newRow("SIGTERM to the launcher") << false << int(SIGTERM);
        QTest::newRow("SIGHUP to the launcher") << false << int(SIGHUP);
        QTest::newRow("SIGINT to the launcher") << false << int(SIGINT);
        // SIGKILL cannot be caught, so no code in the launcher can stop the runner here.
        QTest::newRow("launcher killed") << false << int(SIGKILL);
    }
    void runnerEndsWithTheLauncher() {
        QFETCH(bool, wholeGroup);
        QFETCH(int, signalNumber);
        qputenv("FAKE_RUNNER", "hang");
        // The fake writes its pid before it execs the hanging sleep; the check waits for the exec too.
        checkToolEndsWithLauncher(LAUNCHER_CHILD, {"precompile"}, home_->path("runner.pid"), "sleep", wholeGroup,
                                  signalNumber);
    }
};

QTEST_GUILESS_MAIN(PrecompilerTest)
#include "precompiler_test.moc"
