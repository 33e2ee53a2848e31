// Files the launcher reads at start or on a page (settings.toml, build-stamp, hints.txt, a save's
// SaveMeta.xbx) replaced by a named pipe: each is read as a file that cannot be opened, and nothing waits
// for a writer that never comes.
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "BuildStamp.h"
#include "GameBuilder.h"
#include "LauncherTestHome.h"
#include "SaveManager.h"
#include "Settings.h"
#include "ToolPaths.h"

using Check = std::function<void(LauncherTestHome&)>;
Q_DECLARE_METATYPE(Check)

class NamedPipeTest : public QObject {
    Q_OBJECT
private slots:
    void init() { home_ = new LauncherTestHome; }
    void cleanup() { delete home_; }

    void storedFileIsANamedPipe_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<Check>("check");
        QTest::newRow("settings.toml") << "config/zr4-native/settings.toml" << Check([](LauncherTestHome&) {
            Settings settings;
            QCOMPARE(settings.get("game", "language", "none").toString(), QString("none"));
        });
        QTest::newRow("build-stamp") << "data/zr4-native/game/build-stamp" << Check([](LauncherTestHome& home) {
            QVERIFY(writeBytes(home.dataDir() + "/game/zr4_game.so", "library"));
            GameBuilder builder;
            QVERIFY(builder.needed());
        });
        QTest::newRow("hints.txt") << "data/zr4-native/build/hints.txt" << Check([](LauncherTestHome& home) {
            const QString withPipe = computeBuildStamp(ToolPaths::resolve());
            QFile::remove(home.dataDir() + "/build/hints.txt");
            QCOMPARE(withPipe, computeBuildStamp(ToolPaths::resolve()));  // as if there were no hints
        });
        QTest::newRow("SaveMeta.xbx") << "data/zr4-native/saves/E/UDATA/7e3f0019/slot/SaveMeta.xbx"
                                      << Check([](LauncherTestHome&) {
                                             const QVariantList saves = SaveManager().saves();
                                             QCOMPARE(saves.size(), 1);
                                             QCOMPARE(saves[0].toMap().value("name").toString(), QString("slot"));
                                         });
    }

    void storedFileIsANamedPipe() {
        QFETCH(QString, file);
        QFETCH(Check, check);
        const QByteArray pipe = QFile::encodeName(home_->path(file));
        QVERIFY(QDir().mkpath(QFileInfo(home_->path(file)).absolutePath()));
        QVERIFY(::mkfifo(pipe.constData(), 0600) == 0);
        // A reader stuck in its open is let go after a while by a writer that opens and closes the pipe;
        // the writer's open succeeds only while some reader is waiting.
        std::atomic<bool> stuck{false};
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            const int fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                stuck = true;
                ::close(fd);
            }
        });
        check(*home_);
        writer.join();
        QVERIFY2(!stuck, "the launcher waited for a writer on the named pipe");
    }

private:
    LauncherTestHome* home_ = nullptr;
};

QTEST_GUILESS_MAIN(NamedPipeTest)
#include "namedpipe_test.moc"
