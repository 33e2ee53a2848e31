// The save manager on a temporary saves tree: names from SaveMeta.xbx, sizes and times, the order,
// what remove refuses, backups.
#include <QSignalSpy>
#include <QtTest>

#include <linux/filter.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <utime.h>

#include "LauncherTestHome.h"
#include "SaveManager.h"
#include "zr4test/refuse_syscall.hpp"

namespace {

QByteArray utf16le(const QString& text, bool bom) {
    QByteArray bytes = bom ? QByteArray("\xFF\xFE", 2) : QByteArray();
    for (QChar c : text) bytes.append(char(c.unicode() & 0xFF)).append(char(c.unicode() >> 8));
    return bytes;
}

void setTime(const QString& path, qint64 secondsSinceEpoch) {
    struct utimbuf times {time_t(secondsSinceEpoch), time_t(secondsSinceEpoch)};
    QVERIFY(::utime(QFile::encodeName(path).constData(), &times) == 0);
}

// A file whose name is not valid UTF-8 ("caf" and Latin-1 e-acute), as the game may write one.
const QByteArray kOddName("caf\xe9.dat");

bool writeOddFile(const QString& folder, const QByteArray& contents) {
    const QByteArray path = QFile::encodeName(folder) + "/" + kOddName;
    FILE* f = std::fopen(path.constData(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(contents.constData(), 1, size_t(contents.size()), f) == size_t(contents.size());
    return std::fclose(f) == 0 && ok;
}

QByteArray readOddFile(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder) + "/" + kOddName;
    FILE* f = std::fopen(path.constData(), "rb");
    if (!f) return "(missing)";
    char buffer[256];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    return QByteArray(buffer, qsizetype(n));
}

// Runs `body` in a child process (which ends with the exit status it returns, or by a signal) and gives
// the wait status, -1 when no child could be made: what it does to the process stays out of the test's.
int statusOfChild(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) ::_exit(body());
    int status = 0;
    return ::waitpid(child, &status, 0) == child ? status : -1;
}

}  // namespace

class SaveManagerTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;
    QString root_;

private slots:
    void init() {
        home_ = new LauncherTestHome;
        root_ = home_->path("data/zr4-native/saves/E/UDATA/7e3f0019");
    }
    void cleanup() { delete home_; }

    void displayNames_data() {
        QTest::addColumn<QByteArray>("meta");
        QTest::addColumn<QString>("name");
        QTest::newRow("UTF-16 with BOM") << utf16le("Title=x\r\nName=Ëmber Keep\r\n", true) << "Ëmber Keep";
        QTest::newRow("UTF-16 without BOM") << utf16le("Name=Level 2\n", false) << "Level 2";
        QTest::newRow("UTF-16 odd length") << utf16le("Name=AB", true) + "C" << "AB";
        QTest::newRow("Latin-1, lower-case key, blanks") << QByteArray("x\nname=  Caf\xE9 Run  \n") << "Café Run";
        QTest::newRow("no Name line") << QByteArray("Title=x\nNamed=y\n") << "FOLDER";
        QTest::newRow("empty name") << QByteArray("Name=   \n") << "FOLDER";
        QTest::newRow("empty file") << QByteArray() << "FOLDER";
        QTest::newRow("one byte") << QByteArray("N") << "FOLDER";
        QTest::newRow("name past 4096 bytes") << QByteArray(4096, 'z') + "\nName=late\n" << "FOLDER";
        QTest::newRow("name ending at 4096 bytes") << QByteArray(4086, '\n') + "Name=abcde" + "fgh" << "abcde";
        // Text that is no valid UTF-16 still splits into its lines: a stray half of a pair, or a pair that
        // the 4096-byte read cuts in two, neither hides the name nor joins the lines after it to it.
        QTest::newRow("UTF-16 lone surrogate after the name") << utf16le(QString("Name=Keep\r\nTitle=x") + QChar(0xDC00), true)
                                                              << "Keep";
        QTest::newRow("UTF-16 pair cut at 4096 bytes")
            << utf16le("Title=x\r\nName=Keep\r\n" + QString(2026, 'x') + QString::fromUtf8("\xF0\x9F\x98\x80"), true)
            << "Keep";
    }
    void displayNames() {
        QFETCH(QByteArray, meta);
        QFETCH(QString, name);
        QVERIFY(writeBytes(root_ + "/FOLDER/SaveMeta.xbx", meta));
        SaveManager manager;
        const QVariantList saves = manager.saves();
        QCOMPARE(saves.size(), 1);
        QCOMPARE(saves[0].toMap().value("name").toString(), name);
    }

    void listing() {
        SaveManager manager;
        QCOMPARE(manager.saves(), QVariantList());  // no root yet
        QVERIFY(writeBytes(root_ + "/old/SaveMeta.xbx", "Name=Old\n"));
        QVERIFY(writeBytes(root_ + "/old/data.bin", QByteArray(1000, 'a')));
        QVERIFY(writeBytes(root_ + "/new/SaveMeta.xbx", "Name=New\n"));
        QVERIFY(writeBytes(root_ + "/new/deep/.hidden", QByteArray(24, 'b')));
        QVERIFY(writeBytes(root_ + "/mid/x", "x"));
        QVERIFY(writeBytes(root_ + "/.hiddensave/x", "x"));
        QVERIFY(writeBytes(root_ + "/stray-file", "x"));
        QVERIFY(writeBytes(home_->path("outside/big"), QByteArray(5000, 'c')));
        QVERIFY(QFile::link(home_->path("outside"), root_ + "/old/link"));  // not followed
        const qint64 base = 1700000000;
        setTime(root_ + "/old/SaveMeta.xbx", base);
        setTime(root_ + "/old/data.bin", base + 10);
        setTime(root_ + "/old", base);
        setTime(root_ + "/mid/x", base + 20);
        setTime(root_ + "/mid", base + 20);
        // The folder is older than a file below it: the file's time counts.
        setTime(root_ + "/new/SaveMeta.xbx", base);
        setTime(root_ + "/new/deep/.hidden", base + 30);
        setTime(root_ + "/new/deep", base);
        setTime(root_ + "/new", base);

        const QVariantList saves = manager.saves();
        QCOMPARE(saves.size(), 3);
        QStringList order;
        for (const QVariant& save : saves) order << save.toMap().value("id").toString();
        QCOMPARE(order, (QStringList{"new", "mid", "old"}));
        const QVariantMap newest = saves[0].toMap();
        QCOMPARE(newest.value("name").toString(), QString("New"));
        QCOMPARE(newest.value("path").toString(), root_ + "/new");
        QCOMPARE(newest.value("bytes").toLongLong(), qint64(9 + 24));
        QCOMPARE(newest.value("modified").toString(),
                 QDateTime::fromSecsSinceEpoch(base + 30).toString("yyyy-MM-ddTHH:mm:ss"));
        QCOMPARE(saves[2].toMap().value("bytes").toLongLong(), qint64(9 + 1000));
        QCOMPARE(saves[1].toMap().value("name").toString(), QString("mid"));

        // A file name that is not UTF-8 counts as well.
        QVERIFY(writeOddFile(root_ + "/mid", "12345"));
        qint64 midBytes = -1;
        for (const QVariant& save : manager.saves())
            if (save.toMap().value("id") == "mid") midBytes = save.toMap().value("bytes").toLongLong();
        QCOMPARE(midBytes, qint64(1 + 5));
    }

    // Qt writes no text for a year before 1 or past 9999, and tmpfs keeps such times: the save's date takes
    // ISO 8601's expanded form, a sign and six digits, where Qt's 1 BC is ISO 8601's year 0.
    void modifiedOutsideQtsYears_data() {
        QTest::addColumn<QDate>("day");
        QTest::addColumn<QString>("year");
        QTest::newRow("1 BC") << QDate(-1, 7, 1) << "+000000";
        QTest::newRow("2 BC") << QDate(-2, 7, 1) << "-000001";
        QTest::newRow("1200 BC") << QDate(-1200, 7, 1) << "-001199";
        QTest::newRow("AD 1") << QDate(1, 7, 1) << "0001";
        QTest::newRow("AD 20000") << QDate(20000, 1, 1) << "+020000";
    }

    void modifiedOutsideQtsYears() {
        QFETCH(QDate, day);
        QFETCH(QString, year);
        QTemporaryDir elsewhere(QStringLiteral("/dev/shm/zr4-save-XXXXXX"));
        if (!elsewhere.isValid()) QSKIP("no tmpfs at /dev/shm");
        QVERIFY(writeBytes(elsewhere.path() + "/data", "x"));
        const qint64 time = QDateTime(day, QTime(12, 0), Qt::UTC).toSecsSinceEpoch();
        setTime(elsewhere.path() + "/data", time);
        setTime(elsewhere.path(), time);
        if (QFileInfo(elsewhere.path()).lastModified().toSecsSinceEpoch() != time)
            QSKIP("this file system does not keep such a time");
        QVERIFY(QDir().mkpath(root_));
        QVERIFY(QFile::link(elsewhere.path(), root_ + "/far"));
        SaveManager manager;
        const QVariantList saves = manager.saves();
        QCOMPARE(saves.size(), 1);
        const QDateTime local = QDateTime::fromSecsSinceEpoch(time);
        QCOMPARE(saves[0].toMap().value("modified").toString(), year + local.toString("-MM-ddTHH:mm:ss"));
    }

    // A folder inside a save that cannot be read (left by another user, or by a copy that kept odd
    // permission bits) hides only its own files: every other file still counts towards the size and
    // the date. Two such folders, made first and last, so that whatever order the folder is read in,
    // readable files come after one of them. The listing runs in a child process as an unprivileged user,
    // for whom the permission bits hold.
    void unreadableFolderHidesOnlyItsOwnFiles() {
        QVERIFY(writeBytes(root_ + "/s/locked-first/secret", "1234567"));
        QVERIFY(writeBytes(root_ + "/s/SaveMeta.xbx", "Name=Kept\n"));
        for (int i = 0; i < 6; ++i) QVERIFY(writeBytes(root_ + QString("/s/d%1/part.dat").arg(i), QByteArray(100, 'p')));
        QVERIFY(writeBytes(root_ + "/s/top.dat", QByteArray(1000, 't')));
        QVERIFY(writeBytes(root_ + "/s/locked-last/secret", "1234567"));
        const qint64 newest = QDateTime::currentSecsSinceEpoch() + 86400;
        setTime(root_ + "/s/d3/part.dat", newest);
        constexpr qint64 wantBytes = 10 + 6 * 100 + 1000;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home_->path().toStdString(), ec))
            ::lchown(entry.path().c_str(), 65534, 65534);
        ::lchown(home_->path().toUtf8().constData(), 65534, 65534);
        for (const char* folder : {"/s/locked-first", "/s/locked-last"})
            QCOMPARE(::chmod(QFile::encodeName(root_ + folder).constData(), 0), 0);

        const int status = statusOfChild([newest] {
            if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
            SaveManager manager;
            const QVariantList saves = manager.saves();
            if (saves.size() != 1) return 4;
            const QVariantMap save = saves[0].toMap();
            if (save.value("name").toString() != "Kept") return 5;
            if (save.value("bytes").toLongLong() != wantBytes) return 6;
            if (save.value("modified").toString() != QDateTime::fromSecsSinceEpoch(newest).toString(Qt::ISODate)) return 7;
            return 0;
        });
        for (const char* folder : {"/s/locked-first", "/s/locked-last"})
            ::chmod(QFile::encodeName(root_ + folder).constData(), 0755);
        QVERIFY2(status != -1 && WIFEXITED(status), qPrintable(QString::number(status)));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // A save holding a file whose name is not UTF-8 is backed up and removed whole.
    void oddFileNames() {
        QVERIFY(writeBytes(root_ + "/s1/SaveMeta.xbx", "Name=One\n"));
        QVERIFY(writeOddFile(root_ + "/s1", "odd"));
        SaveManager manager;
        const QString backup = manager.backupAll();
        QVERIFY(!backup.isEmpty());
        QCOMPARE(readOddFile(backup + "/s1"), QByteArray("odd"));
        QCOMPARE(readBytes(backup + "/s1/SaveMeta.xbx"), QByteArray("Name=One\n"));
        QVERIFY(manager.remove(root_ + "/s1"));
        QVERIFY(!QFileInfo::exists(root_ + "/s1"));
    }

    void titleId() {
        SaveManager manager;
        QCOMPARE(manager.titleId(), QString("7e3f0019"));
        QSignalSpy changed(&manager, &SaveManager::changed);
        manager.setTitleId("7E3F0019");
        QCOMPARE(changed.size(), 0);
        manager.setTitleId("5A520001");
        QCOMPARE(changed.size(), 1);
        QCOMPARE(manager.titleId(), QString("5a520001"));
        QCOMPARE(manager.savesRoot(), home_->path("data/zr4-native/saves/E/UDATA/5a520001"));
        // The saves always come from the default data folder.
        qputenv("ZR4_DATA_DIR", home_->path("elsewhere").toUtf8());
        QCOMPARE(manager.savesRoot(), home_->path("data/zr4-native/saves/E/UDATA/5a520001"));
        qunsetenv("XDG_DATA_HOME");
        QCOMPARE(manager.savesRoot(), home_->path("home/.local/share/zr4-native/saves/E/UDATA/5a520001"));
        qunsetenv("ZR4_DATA_DIR");
    }

    void removeRefusals() {
        QVERIFY(writeBytes(root_ + "/a/inner/file", "x"));
        QVERIFY(writeBytes(root_ + "/b/file", "x"));
        QVERIFY(writeBytes(root_ + "/plain", "x"));
        QVERIFY(writeBytes(home_->path("outside/keep"), "x"));
        QVERIFY(QFile::link(home_->path("outside"), root_ + "/link"));
        SaveManager manager;
        QSignalSpy changed(&manager, &SaveManager::changed);
        for (const QString& refused : {root_, root_ + "/", root_ + "/plain", root_ + "/a/inner", root_ + "/link",
                                       root_ + "/missing", home_->path("outside"), root_ + "/a/..", QString()}) {
            QVERIFY2(!manager.remove(refused), qPrintable(refused));
        }
        QCOMPARE(changed.size(), 0);
        QVERIFY(QFile::exists(root_ + "/a/inner/file"));
        QVERIFY(QFile::exists(root_ + "/plain"));
        QVERIFY(QFile::exists(home_->path("outside/keep")));

        QVERIFY(manager.remove(root_ + "/a/inner/.."));  // the folder a itself, written another way
        QCOMPARE(changed.size(), 1);
        QVERIFY(!QFile::exists(root_ + "/a"));
        QVERIFY(QFile::exists(root_ + "/b/file"));
    }

    // A link to a save whose name is no valid UTF-8 deletes that save, not the folder its name reads as
    // in text ("caf" and U+FFFD), which is another save.
    void removeThroughLinkToOddName() {
        const QByteArray oddSave = QFile::encodeName(root_) + "/caf\xe9";
        QVERIFY(QDir().mkpath(root_));
        QCOMPARE(::mkdir(oddSave.constData(), 0755), 0);
        QCOMPARE(::symlink("caf\xe9", QFile::encodeName(root_ + "/link").constData()), 0);
        QVERIFY(writeBytes(root_ + QString::fromUtf8("/caf\uFFFD/data"), "other save"));
        SaveManager manager;
        QSignalSpy changed(&manager, &SaveManager::changed);
        QVERIFY(manager.remove(root_ + "/link"));
        QCOMPARE(changed.size(), 1);
        struct stat st {};
        QVERIFY(::lstat(oddSave.constData(), &st) != 0);
        QCOMPARE(readBytes(root_ + QString::fromUtf8("/caf\uFFFD/data")), QByteArray("other save"));
    }

    void backups() {
        SaveManager manager;
        QCOMPARE(manager.backupAll(), QString());  // no saves root
        QVERIFY(writeBytes(root_ + "/s1/SaveMeta.xbx", "Name=One\n"));
        QVERIFY(writeBytes(root_ + "/s1/sub/.dot", "hidden"));
        QVERIFY(writeBytes(root_ + "/s2/data", QByteArray(3000, 'd')));
        QDir().mkpath(root_ + "/empty");
        QVERIFY(writeBytes(home_->path("outside/secret"), "x"));
        QVERIFY(QFile::link(home_->path("outside"), root_ + "/s2/link"));

        // Two backups in the same second: the second finds the files there and fails, the first's stay.
        QString first, second;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const QDateTime before = QDateTime::currentDateTime();
            first = manager.backupAll();
            second = manager.backupAll();
            if (QDateTime::currentDateTime().toSecsSinceEpoch() == before.toSecsSinceEpoch()) break;
            QDir(home_->path("data/zr4-native/save-backups")).removeRecursively();
        }
        QVERIFY(!first.isEmpty());
        QCOMPARE(second, QString());
        QVERIFY(QRegularExpression(QRegularExpression::escape(home_->path("data/zr4-native/save-backups/")) +
                                   "\\d{8}-\\d{6}$")
                    .match(first)
                    .hasMatch());
        QCOMPARE(readBytes(first + "/s1/SaveMeta.xbx"), QByteArray("Name=One\n"));
        QCOMPARE(readBytes(first + "/s1/sub/.dot"), QByteArray("hidden"));
        QCOMPARE(readBytes(first + "/s2/data"), QByteArray(3000, 'd'));
        QVERIFY(!QFileInfo::exists(first + "/empty"));
        QVERIFY(!QFileInfo::exists(first + "/s2/link"));
        QVERIFY(!QFileInfo::exists(first + "/saves"));
    }

    // A backup whose name is already taken (a second one in the same second, or the clock set back past an
    // earlier one) never adds its files to that earlier backup: even with no file in common, which the
    // no-overwrite copy alone would let through as a success.
    void backupNeverJoinsAnEarlierOne() {
        QVERIFY(writeBytes(root_ + "/now/data", "current"));
        const QString backups = home_->path("data/zr4-native/save-backups/");
        QStringList taken;
        const QDateTime now = QDateTime::currentDateTime();
        for (int second = -2; second <= 120; ++second) {
            taken << backups + now.addSecs(second).toString("yyyyMMdd-HHmmss");
            QVERIFY(writeBytes(taken.last() + "/deleted/data", "earlier"));
        }
        SaveManager manager;
        const QString made = manager.backupAll();
        QVERIFY2(!taken.contains(made), qPrintable(made));
        for (const QString& earlier : taken) {
            QVERIFY2(!QFileInfo::exists(earlier + "/now"), qPrintable(earlier));
            QCOMPARE(readBytes(earlier + "/deleted/data"), QByteArray("earlier"));
        }
    }
    // A backup that runs out of room part way through a file fails, and the cut copy must not stay in the
    // backup under the save's own name, where it would pass for that save when the player copies it back.
    // A file size limit on this process stands in for the full disk.
    void fullDiskLeavesNoCutCopy() {
        QVERIFY(writeBytes(root_ + "/small/SaveMeta.xbx", "Name=Small\n"));
        QVERIFY(writeBytes(root_ + "/big/data", QByteArray(40000, 'b')));
        SaveManager manager;

        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit limited = old;
        limited.rlim_cur = 8192;
        auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        const QString made = manager.backupAll();
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);

        QCOMPARE(made, QString());
        const QString backups = home_->path("data/zr4-native/save-backups");
        QDirIterator it(backups, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString copy = it.next();
            const QString original = root_ + copy.mid(copy.indexOf('/', backups.size() + 1));
            QVERIFY2(readBytes(copy) == readBytes(original), qPrintable(copy));
        }
    }

    // Some file systems (network and user-space mounts) refuse the no-replace move with EINVAL. The backup
    // must still be made there. The child process stands in for such a mount by having the kernel refuse
    // the call for it. Some of them (FAT through FUSE, object-store mounts) have no hard links either:
    // link(2) gives EPERM there.
    void backupOnAFileSystemWithoutNoReplaceMoves_data() {
        QTest::addColumn<bool>("withoutLinks");
        QTest::newRow("links") << false;
        QTest::newRow("no links") << true;
    }
    void backupOnAFileSystemWithoutNoReplaceMoves() {
        QFETCH(bool, withoutLinks);
        QVERIFY(writeBytes(root_ + "/s1/SaveMeta.xbx", "Name=One\n"));
        QVERIFY(writeBytes(root_ + "/s2/data", QByteArray(3000, 'd')));
        const int status = statusOfChild([withoutLinks] {
            if (!zr4test::refuse_syscall(SYS_renameat2, EINVAL)) return 3;
            if (withoutLinks && (!zr4test::refuse_syscall(SYS_link, EPERM) || !zr4test::refuse_syscall(SYS_linkat, EPERM)))
                return 3;
            SaveManager manager;
            const QString made = manager.backupAll();
            if (made.isEmpty()) return 4;
            if (readBytes(made + "/s1/SaveMeta.xbx") != "Name=One\n" || readBytes(made + "/s2/data") != QByteArray(3000, 'd'))
                return 5;
            return 0;
        });
        QVERIFY2(status != -1 && WIFEXITED(status), qPrintable(QString::number(status)));
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    // A launcher that dies in the middle of a backup (killed, the power cut) runs no clean-up at all: what
    // it leaves under a save's own names must still be whole copies. The backup runs in a child process
    // that the kernel ends with a signal at its first write past a file size limit, part way into a file.
    void backupKilledPartWayLeavesNoCutCopy() {
        QVERIFY(writeBytes(root_ + "/small/SaveMeta.xbx", "Name=Small\n"));
        QVERIFY(writeBytes(root_ + "/big/data", QByteArray(40000, 'b')));
        const int status = statusOfChild([] {
            std::signal(SIGXFSZ, SIG_DFL);
            const rlimit limited{8192, 8192};
            setrlimit(RLIMIT_FSIZE, &limited);
            SaveManager manager;
            manager.backupAll();
            return 0;
        });
        QVERIFY2(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ, qPrintable(QString::number(status)));

        const QString backups = home_->path("data/zr4-native/save-backups");
        QDirIterator it(backups, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString copy = it.next();
            const QString inBackup = copy.mid(backups.size() + 1);
            if (!inBackup.contains('/')) continue;  // beside the backups, not a save file of one
            const QString original = root_ + inBackup.mid(inBackup.indexOf('/'));
            QVERIFY2(readBytes(copy) == readBytes(original), qPrintable(copy));
        }
    }
};

QTEST_GUILESS_MAIN(SaveManagerTest)
#include "savemanager_test.moc"
