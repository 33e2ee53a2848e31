// The disc identifier on the real recompiler and on a fake one, its path services and the moved-disc
// search in a temporary home.
#include <QSignalSpy>
#include <QtTest>

#include <QScopeGuard>

#include <signal.h>
#include <unistd.h>

#include "GameIdentifier.h"
#include "LauncherTestHome.h"

class IdentifierTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;

    QVariantMap identifyOnce(GameIdentifier& identifier, const QString& path, int timeoutMs = 20000) {
        QSignalSpy finished(&identifier, &GameIdentifier::finished);
        identifier.identify(path);
        if (finished.isEmpty() && !finished.wait(timeoutMs)) return {{"timeout", true}};
        QTest::qWait(50);  // a second report would arrive here
        if (finished.size() != 1) return {{"reports", int(finished.size())}};
        return finished[0][0].toMap();
    }

private slots:
    void init() {
        home_ = new LauncherTestHome;
        qputenv("FAKE_DIR", home_->path().toUtf8());
        qunsetenv("FAKE_IDENTIFY");
    }
    void cleanup() { delete home_; }

    void realRecompiler_data() {
        QTest::addColumn<QString>("disc");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("supported");
        QTest::addColumn<QString>("errorPart");
        QTest::newRow("demo disc") << ZR4_TEST_DEMO_ISO << true << "zr4 demo" << true << "";
        // No profile for it: the recompiler exits with 2 and its object is handed on as it stands.
        QTest::newRow("no profile") << DAA_ISO << true << "launcher_daa" << false << "";
        QTest::newRow("not a disc") << "notdisc.iso" << false << "" << false << "is not an Xbox disc image";
        QTest::newRow("missing") << "missing.iso" << false << "" << false << "No such file";
    }
    void realRecompiler() {
        QFETCH(QString, disc);
        QFETCH(bool, ok);
        QFETCH(QString, title);
        QFETCH(bool, supported);
        QFETCH(QString, errorPart);
        qputenv("ZR4_TARVEX", ZR4_TEST_TARVEX);
        QDir().mkpath(home_->path("profiles"));
        for (const QString& name : QDir(ZR4_TEST_PROFILES).entryList({"*.toml"}, QDir::Files))
            QFile::copy(ZR4_TEST_PROFILES "/" + name, home_->path("profiles/" + name));
        qputenv("ZR4_PROFILES", home_->path("profiles").toUtf8());
        QVERIFY(writeBytes(home_->path("notdisc.iso"), "hello\n"));
        if (!disc.startsWith('/')) disc = home_->path(disc);
        GameIdentifier identifier;
        const QVariantMap result = identifyOnce(identifier, disc);
        QCOMPARE(result.value("ok").toBool(), ok);
        QVERIFY(result.contains("ok"));
        QCOMPARE(result.value("supported").toBool(), supported);
        QCOMPARE(result.value("title").toString(), title);
        if (ok) {
            QCOMPARE(result.value("xbe_sha1").toString().size(), 40);
            QVERIFY(result.value("error").isNull());
        } else {
            QVERIFY2(result.value("error").toString().contains(errorPart), qPrintable(result.value("error").toString()));
        }
    }

    void fakeRecompiler_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QVariantMap>("expected");
        const QString junk = QString(200, 'x');
        QTest::newRow("ok") << "ok"
                            << QVariantMap{{"ok", true}, {"error", QVariant::fromValue(nullptr)}, {"source", "/d/x.iso"}, {"supported", true}};
        QTest::newRow("no ok key") << "nook" << QVariantMap{{"ok", false}, {"supported", true}};
        QTest::newRow("exit 2 with an object")
            << "exit2" << QVariantMap{{"ok", false}, {"error", "no profile"}, {"supported", false}, {"n", 7}};
        QTest::newRow("500 bytes of junk") << "junk"
                                           << QVariantMap{{"ok", false},
                                                          {"error", "tarvex gave an unreadable response (exit 0): " + junk}};
        // The cut counts characters: 200 of them, none broken in half.
        QString wide;
        for (int i = 0; i < 200; ++i) wide += QString::fromUtf8("\xf0\x9f\x98\x80");
        QTest::newRow("junk of wide characters")
            << "wide" << QVariantMap{{"ok", false}, {"error", "tarvex gave an unreadable response (exit 0): " + wide}};
        QTest::newRow("standard error wins")
            << "stderr" << QVariantMap{{"ok", false},
                                       {"error", "tarvex gave an unreadable response (exit 1): tarvex: something went wrong"}};
        QTest::newRow("crash") << "crash"
                               << QVariantMap{{"ok", false},
                                              {"error", "tarvex gave an unreadable response (exit 11, crashed): {\"ok\":"}};
        QTest::newRow("two objects") << "two"
                                     << QVariantMap{{"ok", false},
                                                    {"error", "tarvex gave an unreadable response (exit 0): "
                                                              "{\"ok\":true}{\"ok\":true}"}};
    }
    void fakeRecompiler() {
        QFETCH(QString, mode);
        QFETCH(QVariantMap, expected);
        qputenv("ZR4_TARVEX", FAKES_DIR "/fake-identify");
        qputenv("FAKE_IDENTIFY", mode.toUtf8());
        GameIdentifier identifier;
        const QVariantMap result = identifyOnce(identifier, "/d/x.iso");
        QCOMPARE(result, expected);
    }

    void startFailureAndSupersededRun() {
        GameIdentifier identifier;
        qputenv("ZR4_TARVEX", home_->path("no-such-tarvex").toUtf8());
        QVariantMap result = identifyOnce(identifier, "/d/x.iso");
        QCOMPARE(result.value("ok"), QVariant(false));
        QVERIFY2(result.value("error").toString().startsWith("Could not start " + home_->path("no-such-tarvex") + ": "),
                 qPrintable(result.value("error").toString()));

        // The first run hangs; a second identify drops it: its process is gone and only the second reports.
        qputenv("ZR4_TARVEX", FAKES_DIR "/fake-identify");
        qputenv("FAKE_IDENTIFY", "sleep");
        QSignalSpy finished(&identifier, &GameIdentifier::finished);
        identifier.identify("/d/first.iso");
        QTRY_VERIFY(QFile::exists(home_->path("identify.pid")));
        const pid_t first = readBytes(home_->path("identify.pid")).trimmed().toInt();
        QVERIFY(first > 0);
        qputenv("FAKE_IDENTIFY", "ok");
        identifier.identify("/d/second.iso");
        QCOMPARE(::kill(first, 0), -1);  // killed and reaped before identify() returned
        QVERIFY(finished.wait(20000));
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toMap().value("source").toString(), QString("/d/second.iso"));
    }

    // A launcher ended by a signal runs no destructor and no 30 s limit: the identification must still end
    // with it, not read a disc (perhaps on a mount that hangs) on its own with nobody to report to. The
    // terminal's Ctrl+C reaches the whole group; "kill", a task manager or a session manager the launcher alone.
    void toolEndsWithTheLauncher_data() {
        QTest::addColumn<bool>("wholeGroup");
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("Ctrl+C in its terminal") << true << int(SIGINT);
        QTest::newRow("SIGTERM to the launcher") << false << int(SIGTERM);
        QTest::newRow("SIGHUP to the launcher") << false << int(SIGHUP);
        QTest::newRow("launcher killed") << false << int(SIGKILL);
    }
    void toolEndsWithTheLauncher() {
        QFETCH(bool, wholeGroup);
        QFETCH(int, signalNumber);
        qputenv("ZR4_TARVEX", FAKES_DIR "/fake-identify");
        qputenv("FAKE_IDENTIFY", "sleep");
        checkToolEndsWithLauncher(LAUNCHER_CHILD, {"identify", "/d/x.iso"}, home_->path("identify.pid"), "sleep",
                                  wholeGroup, signalNumber);
    }

    // The 30 s limit, in the slow label only.
    void timeout() {
        if (qEnvironmentVariableIsEmpty("ZR4_LAUNCHER_SLOW")) QSKIP("the 30 s limit runs in the slow label");
        qputenv("ZR4_TARVEX", FAKES_DIR "/fake-identify");
        qputenv("FAKE_IDENTIFY", "sleep");
        GameIdentifier identifier;
        QElapsedTimer clock;
        clock.start();
        const QVariantMap result = identifyOnce(identifier, "/d/x.iso", 60000);
        QVERIFY(clock.elapsed() >= 29000);
        QCOMPARE(result, (QVariantMap{{"ok", false}, {"error", "Timed out identifying the disc (30 s)"}}));
    }

    void normalizePath_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("single quotes, blanks, tilde") << "  ' ~/Games/My Disc.iso '  " << "HOME/Games/My Disc.iso";
        QTest::newRow("tilde alone") << "~" << "HOME";
        QTest::newRow("two double quotes") << "\"\"" << "";
        QTest::newRow("one double quote") << "\"" << "CWD/\"";
        QTest::newRow("blank") << "   " << "";
        QTest::newRow("escaped file URL") << "file:///tmp/My%20Disc%23.iso" << "/tmp/My Disc#.iso";
        QTest::newRow("quoted file URL") << "\"file:///a/b%C3%A9.iso\"" << "/a/bé.iso";
        QTest::newRow("dots and slashes") << "/a//b/./c/../d.iso" << "/a/b/d.iso";
        // Relative text becomes absolute, so a name beginning with "-" never reads as an option later.
        QTest::newRow("relative") << "-o.iso" << "CWD/-o.iso";
        QTest::newRow("relative up") << "../x.iso" << "CWDUP/x.iso";
        QTest::newRow("tilde inside") << "a~/b" << "CWD/a~/b";
    }
    void normalizePath() {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QDir cwdUp = QDir::current();
        cwdUp.cdUp();
        expected.replace("CWDUP", cwdUp.absolutePath()).replace("CWD", QDir::currentPath()).replace("HOME", home_->path("home"));
        GameIdentifier identifier;
        QCOMPARE(identifier.normalizePath(typed), expected);
    }

    void smallPathServices() {
        GameIdentifier identifier;
        QCOMPARE(identifier.toLocalPath(QUrl("file:///a/b%20c.iso")), QString("/a/b c.iso"));
        QCOMPARE(identifier.toLocalPath(QUrl("https://example.org/x")), QString("https://example.org/x"));
        QVERIFY(writeBytes(home_->path("discs/x.iso"), "x"));
        QCOMPARE(identifier.folderUrlOf(home_->path("discs/x.iso")), QUrl::fromLocalFile(home_->path("discs")));
        QCOMPARE(identifier.folderUrlOf(home_->path("gone/x.iso")), QUrl::fromLocalFile(home_->path("home")));
        QCOMPARE(identifier.folderUrlOf(""), QUrl::fromLocalFile(home_->path("home")));
        QVERIFY(identifier.exists(home_->path("discs/x.iso")));
        QVERIFY(identifier.exists(home_->path("discs")));
        QVERIFY(!identifier.exists(home_->path("discs/y.iso")));
        QVERIFY(!identifier.exists(""));
    }

    void findMoved() {
        GameIdentifier identifier;
        const QString home = home_->path("home");
        // The machine's own removable media stay out of it: a media folder of the test's own.
        identifier.setMediaFolders({home_->path("none"), home_->path("media")});
        QVERIFY(writeBytes(home_->path("media/usb/1/2/3/on-usb.iso"), "x"));
        QVERIFY(writeBytes(home_->path("media/.hidden-usb/on-hidden.iso"), "x"));
        QCOMPARE(identifier.findMoved("/nonexistent-zr4/a/b/c/on-usb.iso"), home_->path("media/usb/1/2/3/on-usb.iso"));
        QCOMPARE(identifier.findMoved("/nonexistent-zr4/a/b/c/on-hidden.iso"), QString());

        for (const QString& nameless : {home + "/old/", home + "/old/..", home + "/.", QString()})
            QCOMPARE(identifier.findMoved(nameless), QString());

        // Three levels below the home folder is found; four levels is not.
        QVERIFY(writeBytes(home + "/a/b/c/deep.iso", "x"));
        QVERIFY(writeBytes(home + "/a/b/c/d/deeper.iso", "x"));
        QVERIFY(writeBytes(home + "/.hidden/x/hidden.iso", "x"));
        const QString old = "/nonexistent-zr4/a/b/c/deep.iso";
        QCOMPARE(identifier.findMoved(old), home + "/a/b/c/deep.iso");
        QCOMPARE(identifier.findMoved("/nonexistent-zr4/a/b/c/deeper.iso"), QString());
        QCOMPARE(identifier.findMoved("/nonexistent-zr4/a/b/c/hidden.iso"), QString());

        // The old path itself is never the answer, even while it still exists; a copy beside it is.
        QVERIFY(writeBytes(home + "/Games/same.iso", "x"));
        QCOMPARE(identifier.findMoved(home + "/Games/same.iso"), QString());
        QVERIFY(writeBytes(home + "/Downloads/same.iso", "x"));
        QCOMPARE(identifier.findMoved(home + "/Games/same.iso"), home + "/Downloads/same.iso");

        // Near the old place comes first: the parent of the old folder is searched before Downloads.
        QVERIFY(writeBytes(home_->path("near/sub/same.iso"), "x"));
        QCOMPARE(identifier.findMoved(home_->path("near/old/same.iso")), home_->path("near/sub/same.iso"));

        // Links are followed and a loop ends; the path is the one under which the file was found.
        QVERIFY(QFile::link(home, home + "/loop"));
        QVERIFY(QFile::link(home + "/a", home + "/a/b/up"));
        QVERIFY(QFile::link(home_->path("outside"), home + "/Downloads/link"));
        QVERIFY(writeBytes(home_->path("outside/linked.iso"), "x"));
        QCOMPARE(identifier.findMoved("/nonexistent-zr4/a/b/c/linked.iso"), home + "/Downloads/link/linked.iso");
        QCOMPARE(identifier.findMoved("/nonexistent-zr4/a/b/c/nowhere.iso"), QString());
    }
};

QTEST_GUILESS_MAIN(IdentifierTest)
#include "identifier_test.moc"
