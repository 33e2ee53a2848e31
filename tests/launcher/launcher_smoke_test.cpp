// The launcher program as a player starts it: with the start-up check on it shows its window and quits
// by itself with 0, with or without an icon; with the check off it stays open.
#include "LauncherTestHome.h"
#include "../display/xvfb.hpp"

#include <QColor>
#include <QImage>
#include <QProcessEnvironment>
#include <QtTest>

class LauncherSmokeTest : public QObject {
    Q_OBJECT
private slots:
    void init() { home_ = std::make_unique<LauncherTestHome>(); }
    void cleanup() { home_.reset(); }

    void startUpCheckQuitsWithZero_data() {
        QTest::addColumn<bool>("icon");
        QTest::newRow("no icon") << false;
        QTest::newRow("icon") << true;
    }
    void startUpCheckQuitsWithZero() {
        QFETCH(bool, icon);
        if (icon) {
            QImage image(32, 32, QImage::Format_ARGB32);
            image.fill(QColor("#e0a020"));
            QDir().mkpath(home_->path("data/zr4-native/art"));
            QVERIFY(image.save(home_->path("data/zr4-native/art/icon.png")));
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ZR4_LAUNCHER_SMOKE", "1");
        const RunResult run = runProgram(ZR4_TEST_LAUNCHER, {}, 60000, env);
        QVERIFY2(run.exitCode == 0, run.out.constData());
        // The start-up check never writes the settings file: nothing was chosen.
        QVERIFY(!QFile::exists(home_->path("config/zr4-native/settings.toml")));
    }

    void withoutTheCheckItStaysOpen_data() {
        QTest::addColumn<QString>("value");
        QTest::newRow("0") << "0";
        QTest::newRow("not a number") << "yes";
        QTest::newRow("unset") << QString();
    }
    void withoutTheCheckItStaysOpen() {
        QFETCH(QString, value);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.remove("ZR4_LAUNCHER_SMOKE");
        if (!value.isNull())
            env.insert("ZR4_LAUNCHER_SMOKE", value);
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(ZR4_TEST_LAUNCHER, {});
        QVERIFY(process.waitForStarted());
        // A smoke run ends well within this; an open launcher does not end at all.
        QVERIFY2(!process.waitForFinished(4000), process.readAll().constData());
        process.terminate();
        QVERIFY(process.waitForFinished(10000));
    }

    // Started from a desktop entry or a script with standard error closed, the launcher still comes up on
    // an X11 display. Before, the display connection took descriptor 2, the toolkit's warning went into it,
    // and the launcher waited for the display's reply for ever.
    void closedStandardErrorOnAnX11Display() {
        zr4test::Xvfb xvfb;
        if (!xvfb.ok()) QSKIP("needs Xvfb");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
        env.insert("ZR4_LAUNCHER_SMOKE", "1");
        // A runtime folder that others may read makes the toolkit write a warning to standard error.
        QVERIFY(QDir().mkpath(home_->path("runtime")));
        QVERIFY(QFile::setPermissions(home_->path("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                                  QFile::ReadOther | QFile::ExeOther));
        env.insert("XDG_RUNTIME_DIR", home_->path("runtime"));
        const RunResult run = runProgram("/bin/sh", {"-c", "exec \"$0\" 2>&-", ZR4_TEST_LAUNCHER}, 30000, env);
        QCOMPARE(run.exitCode, 0);
    }

private:
    std::unique_ptr<LauncherTestHome> home_;
};

QTEST_MAIN(LauncherSmokeTest)
#include "launcher_smoke_test.moc"
