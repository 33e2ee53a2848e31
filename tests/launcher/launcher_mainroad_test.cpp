// The main road as a new user walks it: zr4-launcher's code running from a `cmake --install` tree, with
// no tool variables, under a private X server, driven by the object names of its interface. The demo
// disc is built and played; the indirect-call program fails its first run (exit 71), asks for a new
// build and then plays. Screenshots of each page and build state are kept for a person to look at.
//
// The program installs the project into a fresh prefix, copies itself into the prefix's bin folder
// and runs that copy, so the tools are found where an installed launcher finds them.
#include "LauncherShell.h"
#include "LauncherTestHome.h"

#include "../display/xvfb.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

#include <memory>

namespace {

QString screenshotDir() { return QStringLiteral(ZR4_TEST_SCREENSHOTS); }

}  // namespace

class LauncherMainRoadTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        home_ = std::make_unique<LauncherTestHome>();
        backEnd_ = std::make_unique<LauncherBackEnd>();
        engine_ = std::make_unique<QQmlApplicationEngine>();
        engine_->addImportPath(QString::fromLatin1(kLauncherImportPath));
        publishBackEnd(engine_->rootContext(), *backEnd_, launcherArtLogo());
        engine_->load(QUrl(QString::fromLatin1(kLauncherMainUrl)));
        QVERIFY(!engine_->rootObjects().isEmpty());
        window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
        QVERIFY(window_);
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    void cleanup() {
        engine_.reset();
        backEnd_.reset();
        home_.reset();
    }

    void demoDiscBuildsAndPlays() {
        chooseDiscOnTheSetupPage(QStringLiteral(ZR4_TEST_DEMO_ISO));
        if (QTest::currentTestFailed())
            return;
        shoot("main-build-needed");
        QVERIFY(object("buildButton")->isVisible());
        {
            // The primary action is drawn in the accent colour.
            QQuickItem* button = object("buildButton");
            const QPointF spot = button->mapToScene(QPointF(8, button->height() / 2));
            const QColor c = window_->grabWindow().pixelColor(spot.toPoint() * window_->devicePixelRatio());
            QVERIFY2(qAbs(c.red() - 0xe0) < 24 && qAbs(c.green() - 0xa0) < 24 && qAbs(c.blue() - 0x20) < 24,
                     qPrintable(c.name()));
        }
        click("buildButton");

        // The build panel: stage 2 reads as the step text, and the percentage climbs. With a warm compiler
        // cache the demo's compile stage can be shorter than one poll, so the step text's changes are
        // recorded as they happen; the poll only takes the picture when it catches the stage.
        const QString stage2 = QStringLiteral("Step 2 of 3 · Compiling the game");
        QSignalSpy steps(object("buildStep"), SIGNAL(textChanged(QString)));
        QVERIFY(steps.isValid());
        QTRY_VERIFY_WITH_TIMEOUT(backEnd_->builder.building(), 10000);
        QStringList percents;
        bool shotStage2 = false;
        while (backEnd_->builder.building()) {
            const QString step = object("buildStep")->property("text").toString();
            if (step == stage2 && !shotStage2) {
                shoot("main-building-stage2", 0);
                shotStage2 = true;
            }
            const QString percent = object("buildPercent")->property("text").toString();
            if (percents.isEmpty() || percents.last() != percent)
                percents << percent;
            QTest::qWait(100);
        }
        QVERIFY2(backEnd_->builder.error().isEmpty(), qPrintable(backEnd_->builder.error()));
        QStringList stepTexts;
        for (const QList<QVariant>& change : steps)
            stepTexts << change.at(0).toString();
        QVERIFY2(shotStage2 || stepTexts.contains(stage2), qPrintable(stepTexts.join(" | ")));
        QVERIFY2(percents.size() >= 2 && percents.last().chopped(1).toInt() > percents.first().chopped(1).toInt(),
                 qPrintable(percents.join(' ')));
        for (int i = 1; i < percents.size(); ++i)
            QVERIFY2(percents[i].chopped(1).toInt() >= percents[i - 1].chopped(1).toInt(), qPrintable(percents.join(' ')));

        QTRY_VERIFY(object("playButton")->isVisible());
        QVERIFY(!object("buildButton")->isVisible());
        shoot("main-ready");

        QSignalSpy needed(&backEnd_->builder, &GameBuilder::neededChanged);
        playAndWaitForTheWindow();
        QCOMPARE(backEnd_->game.error(), QString());
        QVERIFY(!backEnd_->builder.needed());
        QCOMPARE(needed.count(), 0);
        QVERIFY(object("playButton")->isVisible());
    }

    void indirectCallProgramRebuildsAfterItsFirstRun() {
        // The program's profile goes where an installation keeps the shipped ones.
        QFile xbe(QStringLiteral(INDIRECT_XBE));
        QVERIFY(xbe.open(QIODevice::ReadOnly));
        const QString sha1 = QString::fromLatin1(QCryptographicHash::hash(xbe.readAll(), QCryptographicHash::Sha1).toHex());
        QVERIFY(writeBytes(QStringLiteral(ZR4_TEST_PREFIX "/share/zr4-native/profiles/") + sha1 + QStringLiteral(".toml"),
                           ("name = \"launcher test program\"\nxbe_sha1 = \"" + sha1 +
                            "\"\ncode_sections = [\".text\"]\nextra_entries = []\n").toUtf8()));
        chooseDiscOnTheSetupPage(QStringLiteral(INDIRECT_ISO));
        if (QTest::currentTestFailed())
            return;
        click("buildButton");
        QTRY_VERIFY_WITH_TIMEOUT(!backEnd_->builder.building() && object("playButton")->isVisible(), 300000);

        // The first run reaches an address the build did not know: exit 71, hints recorded, and the
        // window's refresh after the run asks for a new build.
        QSignalSpy needed(&backEnd_->builder, &GameBuilder::neededChanged);
        playAndWaitForTheWindow();
        QVERIFY(object("errorBox")->isVisible());
        QCOMPARE(object("errorTitle")->property("text").toString(), QStringLiteral("The game ran into a problem"));
        QVERIFY2(backEnd_->game.error().contains(QStringLiteral("71")), qPrintable(backEnd_->game.error()));
        QCOMPARE(needed.count(), 1);
        QVERIFY(backEnd_->builder.needed());
        QTRY_VERIFY(object("buildButton")->isVisible());
        shoot("main-game-error");

        click("buildButton");
        QTRY_VERIFY_WITH_TIMEOUT(!backEnd_->builder.building() && object("playButton")->isVisible(), 300000);
        QVERIFY2(backEnd_->builder.error().isEmpty(), qPrintable(backEnd_->builder.error()));
        click("errorDismissButton");
        QCOMPARE(backEnd_->game.error(), QString());
        playAndWaitForTheWindow();
        QCOMPARE(backEnd_->game.error(), QString());
        QVERIFY(!object("errorBox")->isVisible());
    }

private:
    // Items by object name, through the visual tree (a loaded page's items hang below the loader).
    static QQuickItem* findItem(QQuickItem* item, const QString& name) {
        if (item->objectName() == name)
            return item;
        for (QQuickItem* child : item->childItems())
            if (QQuickItem* found = findItem(child, name))
                return found;
        return nullptr;
    }
    QQuickItem* object(const char* name) {
        QQuickItem* item = findItem(window_->contentItem(), QString::fromLatin1(name));
        if (!item) {
            // Not fatal: the X server must still be stopped by main().
            static QQuickItem missing;
            missing.setObjectName(QStringLiteral("missing ") + QLatin1String(name));
            qWarning("no item named %s", name);
            return &missing;
        }
        return item;
    }
    void click(const char* name) {
        QQuickItem* item = object(name);
        QTRY_VERIFY(item->isVisible() && item->isEnabled());
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(window_, Qt::LeftButton, {}, centre.toPoint());
    }
    void chooseDiscOnTheSetupPage(const QString& path) {
        QTRY_COMPARE(object("pageLoader")->property("item").value<QObject*>()->objectName(), QStringLiteral("setupPage"));
        shoot("setup-empty");
        QQuickItem* field = object("discPathField");
        field->setProperty("text", path);
        click("discUseButton");
        QTRY_VERIFY_WITH_TIMEOUT(object("continueButton")->isEnabled(), 30000);
        shoot("setup-supported");
        click("continueButton");
        QTRY_COMPARE(object("pageLoader")->property("item").value<QObject*>()->objectName(), QStringLiteral("mainPage"));
        QCOMPARE(backEnd_->settings.isoPath(), path);
        QTest::qWait(400);  // the panel's slide-in
    }
    void playAndWaitForTheWindow() {
        QSignalSpy running(&backEnd_->game, &GameRunner::runningChanged);
        click("playButton");
        QTRY_VERIFY_WITH_TIMEOUT(!window_->isVisible(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(running.count() >= 2 && !backEnd_->game.running(), 120000);
        QTRY_VERIFY(window_->isVisible());
        QVERIFY(QTest::qWaitForWindowExposed(window_));
    }
    // The picture is kept for a person; the test checks its size and that the backdrop and the panel
    // were drawn (a dark corner, a lighter panel edge) rather than a blank frame.
    void shoot(const QString& name, int settleMs = 300) {
        if (settleMs > 0)
            QTest::qWait(settleMs);
        const QImage image = window_->grabWindow();
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), window_->size() * window_->devicePixelRatio());
        QDir().mkpath(screenshotDir());
        QVERIFY(image.save(screenshotDir() + QLatin1Char('/') + name + QStringLiteral(".png")));
        const QColor corner = image.pixelColor(4, 4);
        QVERIFY2(corner.red() < 0x40 && corner.green() < 0x40 && corner.blue() < 0x40, qPrintable(corner.name()));
        const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
        QVERIFY2(centre != QColor(Qt::black) && centre != QColor(Qt::white), qPrintable(centre.name()));
    }

    std::unique_ptr<LauncherTestHome> home_;
    std::unique_ptr<LauncherBackEnd> backEnd_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
};

int main(int argc, char** argv) {
    const QByteArray prefix = ZR4_TEST_PREFIX;
    if (qEnvironmentVariableIsEmpty("ZR4_MAINROAD_INSTALLED")) {
        // Install the project as a user would, then run this program from the installed bin folder.
        QDir(QString::fromUtf8(prefix)).removeRecursively();
        const RunResult install = runProgram(QStringLiteral(ZR4_TEST_CMAKE),
                                             {"--install", ZR4_TEST_BUILD_DIR, "--prefix", QString::fromUtf8(prefix)});
        if (install.exitCode != 0) {
            fprintf(stderr, "install failed:\n%s\n", install.out.constData());
            return 1;
        }
        const QByteArray self = prefix + "/bin/launcher_mainroad_test";
        if (!QFile::copy(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
                         QString::fromUtf8(self))) {
            fprintf(stderr, "cannot copy the test into %s\n", self.constData());
            return 1;
        }
        setenv("ZR4_MAINROAD_INSTALLED", "1", 1);
        execv(self.constData(), argv);
        perror("execv");
        return 1;
    }
    zr4test::Xvfb xvfb;
    if (!xvfb.ok()) {
        fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // The game itself runs without a window: this test is about the launcher.
    setenv("ZR4_HEADLESS", "1", 1);
    QGuiApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zr4-native"));
    QCoreApplication::setOrganizationName(QStringLiteral("zr4-native"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    registerLauncherTypes();
    LauncherMainRoadTest test;
    const int code = QTest::qExec(&test, argc, argv);
    return code;
}

#include "launcher_mainroad_test.moc"
