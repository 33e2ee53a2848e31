// The launcher program as a player starts it: with the start-up check on it shows its window and quits
// by itself with 0, with or without an icon; with the check off it stays open.
#include "LauncherTestHome.h"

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

private:
    std::unique_ptr<LauncherTestHome> home_;
};

QTEST_MAIN(LauncherSmokeTest)
#include "launcher_smoke_test.moc"
