// The log tail shown under a failed build or run.
#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "LauncherTestHome.h"
#include "LogTail.h"

class LogTailTest : public QObject {
    Q_OBJECT

    LauncherTestHome home_;

private slots:
    void tail_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("maxLines");
        QTest::addColumn<bool>("skipCommands");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fewer lines than asked") << QByteArray("a\nb\n") << 30 << false << "a\nb";
        QTest::newRow("last lines only") << QByteArray("1\n2\n3\n4\n") << 2 << false << "3\n4";
        QTest::newRow("no final newline") << QByteArray("a\nb") << 30 << false << "a\nb";
        QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << 30 << false << "a\nb";
        QTest::newRow("one cr removed") << QByteArray("a\r\r\n") << 30 << false << "a\r";
        QTest::newRow("blank lines skipped, indents kept")
            << QByteArray("a\n   \n\t\n\n  b  \n") << 2 << false << "a\n  b  ";
        QTest::newRow("commands skipped") << QByteArray("$ cc -c x.c\nx.c:1: error\n  $ kept\n$x kept\n") << 30
                                          << true << "x.c:1: error\n  $ kept\n$x kept";
        QTest::newRow("commands kept") << QByteArray("$ cc -c x.c\nx.c:1: error\n  $ kept\n") << 30 << false
                                       << "$ cc -c x.c\nx.c:1: error\n  $ kept";
        QTest::newRow("commands do not count") << QByteArray("a\n$ b\nc\n$ d\n") << 2 << true << "a\nc";
        QTest::newRow("no lines asked") << QByteArray("a\n") << 0 << false << "";
        QTest::newRow("negative") << QByteArray("a\n") << -1 << false << "";
        QTest::newRow("empty file") << QByteArray() << 30 << false << "";
        QTest::newRow("utf-8") << QByteArray("caf\xc3\xa9 \xe2\x80\xa6\n") << 30 << false << QString::fromUtf8("café …");
        // The read starts 256 KiB before the end: at exactly that size the first line is whole.
        QByteArray exact = "first\n" + QByteArray(262144 - 6 - 5, 'x') + "\nend\n";
        QTest::newRow("exactly 256 KiB") << exact << 3 << false << "first\n" + QString(262133, 'x') + "\nend";
        QByteArray over = "first\n" + QByteArray(262144 - 6 - 4, 'x') + "\nend\n";
        QTest::newRow("one byte more") << over << 3 << false << QString(262134, 'x') + "\nend";
    }
    void tail() {
        QFETCH(QByteArray, content);
        QFETCH(int, maxLines);
        QFETCH(bool, skipCommands);
        QFETCH(QString, expected);
        const QString path = home_.path("log.txt");
        QVERIFY(writeBytes(path, content));
        QCOMPARE(readLogTail(path, maxLines, skipCommands), expected);
    }

    void missingFileAndLongLog() {
        QCOMPARE(readLogTail(home_.path("missing.log"), 30, false), QString());
        QCOMPARE(readLogTail(home_.path(), 30, false), QString());
        // A log far bigger than the window: only its end is read, and the cut line is not shown.
        QByteArray big;
        for (int i = 0; i < 200000; ++i) big += "line " + QByteArray::number(i) + "\n";
        QVERIFY(writeBytes(home_.path("big.log"), big));
        const QStringList lines = readLogTail(home_.path("big.log"), 30, false).split('\n');
        QCOMPARE(lines.size(), 30);
        QCOMPARE(lines.first(), QString("line 199970"));
        QCOMPARE(lines.last(), QString("line 199999"));
        const QStringList all = readLogTail(home_.path("big.log"), 1000000, false).split('\n');
        QVERIFY(all.size() < 30000);
        QVERIFY(all.first().startsWith("line "));
        QCOMPARE(all.first().mid(5).toInt() + all.size() - 1, 199999);
    }

    // A log path naming something with no end gives nothing at once: a named pipe with no writer, the
    // read end of a pipe this process itself holds open for writing (a log of /dev/stderr while the
    // launcher's output goes to a pipe), and an endless device.
    void logThatIsNoFile() {
        const QByteArray fifo = QFile::encodeName(home_.path("fifo.log"));
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        QCOMPARE(readLogTail(QString::fromLocal8Bit(fifo), 30, false), QString());
        int ends[2];
        QCOMPARE(::pipe(ends), 0);
        QCOMPARE(::write(ends[1], "a\n", 2), ssize_t(2));
        QCOMPARE(readLogTail(QStringLiteral("/proc/self/fd/%1").arg(ends[1]), 30, false), QString());
        ::close(ends[0]);
        ::close(ends[1]);
        QCOMPARE(readLogTail(QStringLiteral("/dev/zero"), 30, false), QString());
    }
};

QTEST_GUILESS_MAIN(LogTailTest)
#include "logtail_test.moc"
