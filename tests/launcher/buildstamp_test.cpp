// The build stamp against sha256sum over the same names and bytes, and the refresh that compares it
// with the stamp stored beside the game library.
#include <QSignalSpy>
#include <QtTest>

#include "BuildStamp.h"
#include "GameBuilder.h"
#include "LauncherTestHome.h"

class BuildStampTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;

    // An installation: bin/tarvex, share/zr4-native/profiles, include/zr4rt/guest.h.
    void install(const QString& root) {
        writeBytes(root + "/bin/tarvex", "recompiler bytes\x01\x02");
        writeBytes(root + "/include/zr4rt/guest.h", "#define GUEST 1\n");
        const QString profiles = root + "/share/zr4-native/profiles/";
        writeBytes(profiles + "a.toml", "name = 'a'\n");
        writeBytes(profiles + "B.toml", "name = 'B'\n");
        writeBytes(profiles + "X.TOML", "name = 'X'\n");
        writeBytes(profiles + ".x.toml", "hidden\n");
        writeBytes(profiles + "x.toml.bak", "backup\n");
        QDir().mkpath(profiles + "x.toml");
        qputenv("ZR4_TARVEX", (root + "/bin/tarvex").toUtf8());
        qputenv("ZR4_INCLUDE", (root + "/include").toUtf8());
    }

    // sha256sum over file name and bytes of each existing file, in the given order.
    static QString reference(const QStringList& files) {
        QByteArray stream;
        for (const QString& f : files)
            if (QFileInfo(f).isFile()) stream += QFileInfo(f).fileName().toUtf8() + readBytes(f);
        QProcess sum;
        sum.start("sha256sum", {"-"});
        sum.write(stream);
        sum.closeWriteChannel();
        sum.waitForFinished();
        return QString::fromLatin1(sum.readAll().left(64));
    }

    QString stamp() const { return computeBuildStamp(ToolPaths::resolve()); }

private slots:
    void init() {
        home_ = new LauncherTestHome;
        install(home_->path("opt"));
    }
    void cleanup() { delete home_; }

    void stampIsSha256OverNamesAndBytes() {
        const QString opt = home_->path("opt"), p = opt + "/share/zr4-native/profiles/";
        const QString hints = home_->dataDir() + "/build/hints.txt";
        const QStringList inputs{opt + "/bin/tarvex", p + "B.toml", p + "X.TOML", p + "a.toml",
                                 opt + "/include/zr4rt/guest.h", hints};
        QCOMPARE(stamp(), reference(inputs));
        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(stamp()).hasMatch());

        // A missing hints file contributes nothing; an empty one still its name.
        const QString withoutHints = stamp();
        writeBytes(hints, "");
        QVERIFY(stamp() != withoutHints);
        QCOMPARE(stamp(), reference(inputs));
        writeBytes(hints, "0x00011000\n");
        QCOMPARE(stamp(), reference(inputs));

        // Renaming a profile changes the stamp; ZR4_PROFILES names the folder verbatim.
        const QString before = stamp();
        QFile::rename(p + "a.toml", p + "c.toml");
        QVERIFY(stamp() != before);
        qputenv("ZR4_PROFILES", (home_->path("elsewhere")).toUtf8());
        QCOMPARE(stamp(), reference({opt + "/bin/tarvex", opt + "/include/zr4rt/guest.h", hints}));
        writeBytes(home_->path("elsewhere/only.toml"), "x");
        QCOMPARE(stamp(), reference({opt + "/bin/tarvex", home_->path("elsewhere/only.toml"),
                                     opt + "/include/zr4rt/guest.h", hints}));
    }

    // Profiles are taken in the order of their names' character codes, also beyond U+FFFF.
    void profilesInCharacterCodeOrder() {
        const QString opt = home_->path("opt"), p = home_->path("wide") + "/";
        qputenv("ZR4_PROFILES", home_->path("wide").toUtf8());
        const QString fullwidth = QString::fromUtf8("\xef\xbd\x81.toml");  // U+FF41
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80.toml");   // U+1F600
        writeBytes(p + emoji, "name = 'emoji'\n");
        writeBytes(p + fullwidth, "name = 'fullwidth'\n");
        writeBytes(p + "z.toml", "name = 'z'\n");
        QCOMPARE(stamp(), reference({opt + "/bin/tarvex", p + "z.toml", p + fullwidth, p + emoji,
                                     opt + "/include/zr4rt/guest.h"}));
    }

    void sameInstallationElsewhereGivesTheSameStamp() {
        const QString first = stamp();
        install(home_->path("other/place"));
        QCOMPARE(stamp(), first);
        // A recompiler that cannot be read contributes nothing, not even its name.
        qputenv("ZR4_TARVEX", home_->path("nowhere/tarvex").toUtf8());
        QVERIFY(stamp() != first);
        QDir().mkpath(home_->path("opt/bin/tarvex-folder"));
        qputenv("ZR4_TARVEX", home_->path("opt/bin/tarvex-folder").toUtf8());  // a folder
        const QString p = home_->path("opt/share/zr4-native/profiles/");
        QCOMPARE(stamp(), reference({p + "B.toml", p + "X.TOML", p + "a.toml",
                                     home_->path("opt/include/zr4rt/guest.h")}));
    }

    // The recompiler reads the profiles of the installation it runs from, links resolved: reached through
    // a link in another folder, its profiles must still count in the stamp.
    void linkedRecompilerStampsItsOwnProfiles() {
        const QString opt = home_->path("opt"), p = opt + "/share/zr4-native/profiles";
        QDir().mkpath(home_->path("usr/bin"));
        QVERIFY(QFile::link(opt + "/bin/tarvex", home_->path("usr/bin/tarvex")));
        qputenv("ZR4_TARVEX", home_->path("usr/bin/tarvex").toUtf8());
        QCOMPARE(profilesDir(ToolPaths::resolve()), QFileInfo(p).canonicalFilePath());
        const QString before = stamp();
        writeBytes(p + "/a.toml", "name = 'a, changed'\n");
        QVERIFY(stamp() != before);
    }

    // A recompiler with no profiles folder in its own installation (as in a build tree) reads those of the
    // source tree it was built from: a change to them must show in the stamp just the same.
    void recompilerWithoutInstalledProfilesStampsTheSourceTreeOnes() {
        const QString tarvex = home_->path("tree/tarvex/tarvex");
        writeBytes(tarvex, "recompiler bytes");
        qputenv("ZR4_TARVEX", tarvex.toUtf8());
        const QString source = QString::fromUtf8(ZR4_TEST_SOURCE_PROFILES);
        QCOMPARE(profilesDir(ToolPaths::resolve()), source);
        QStringList names = QDir(source).entryList({"*.toml"}, QDir::Files);
        QVERIFY(!names.isEmpty());
        std::sort(names.begin(), names.end());
        QStringList inputs{tarvex};
        for (const QString& name : names) inputs << source + "/" + name;
        inputs << home_->path("opt/include/zr4rt/guest.h");
        QCOMPARE(stamp(), reference(inputs));
        // Its own installation's folder, once there, is the one it reads.
        writeBytes(home_->path("tree/share/zr4-native/profiles/own.toml"), "x");
        QCOMPARE(stamp(), reference({tarvex, home_->path("tree/share/zr4-native/profiles/own.toml"),
                                     home_->path("opt/include/zr4rt/guest.h")}));
    }

    // A set but empty ZR4_PROFILES is still the recompiler's choice: it then opens the profile by its bare
    // name in the working folder, so a profile there must count in the stamp and the installed ones not.
    void emptyProfilesVariableStampsTheWorkingFolder() {
        const QString work = home_->path("work");
        writeBytes(work + "/w.toml", "name = 'w'\n");
        const QString previous = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work));
        qputenv("ZR4_PROFILES", "");
        const QString opt = home_->path("opt");
        const QString expected = reference({opt + "/bin/tarvex", work + "/w.toml", opt + "/include/zr4rt/guest.h"});
        const QString before = stamp();
        writeBytes(work + "/w.toml", "name = 'w, changed'\n");
        const QString after = stamp();
        QDir::setCurrent(previous);
        QCOMPARE(before, expected);
        QVERIFY(after != before);
    }

    void refreshComparesTheStoredStamp() {
        const QString game = home_->dataDir() + "/game/";
        GameBuilder builder;
        QVERIFY(builder.needed());  // no library
        QSignalSpy needed(&builder, &GameBuilder::neededChanged);
        writeBytes(game + "zr4_game.so", "library");
        const QStringList stored{stamp() + "\n", stamp() + "\r\n", "  " + stamp() + "  ", stamp().toUpper(), "",
                                 stamp() + "0"};
        const QList<bool> expected{false, false, false, true, true, true};
        for (int i = 0; i < stored.size(); ++i) {
            writeBytes(game + "build-stamp", stored[i].toLatin1());
            builder.refresh();
            QVERIFY2(builder.needed() == expected[i], qPrintable(stored[i]));
        }
        QCOMPARE(needed.count(), 2);  // false after the first, true again at the upper-case one

        writeBytes(game + "build-stamp", stamp().toLatin1() + "\n");
        builder.refresh();
        QVERIFY(!builder.needed());
        needed.clear();
        writeBytes(home_->dataDir() + "/build/hints.txt", "0x00011000\n");
        builder.refresh();
        QVERIFY(builder.needed());
        QCOMPARE(needed.count(), 1);
        builder.refresh();
        QCOMPARE(needed.count(), 1);
    }

    // The stamp does not know the disc: the SHA-1 of the executable the library was built from does.
    void anotherDiscNeedsABuild() {
        const QString game = home_->dataDir() + "/game/";
        writeBytes(game + "zr4_game.so", "library");
        writeBytes(game + "build-stamp", stamp().toLatin1() + "\n");
        writeBytes(game + "build-xbe-sha1", "aaaa\n");
        GameBuilder builder;
        QVERIFY(!builder.needed());  // no disc handed over yet
        QSignalSpy needed(&builder, &GameBuilder::neededChanged);
        builder.setDiscSha1("bbbb");
        QVERIFY(builder.needed());
        builder.setDiscSha1("AAAA");
        QVERIFY(!builder.needed());
        QCOMPARE(needed.count(), 2);
        QFile::remove(game + "build-xbe-sha1");  // built before the SHA-1 was recorded
        builder.refresh();
        QVERIFY(builder.needed());
    }

    void externalLibraryIsNeededOnlyWhenMissing() {
        qputenv("ZR4_GAME_LIB", home_->path("ext/zr4_game.so").toUtf8());
        GameBuilder builder;
        QVERIFY(builder.needed());
        writeBytes(home_->path("ext/zr4_game.so"), "library");
        builder.setDiscSha1("bbbb");
        builder.refresh();
        QVERIFY(!builder.needed());  // no stamp, no disc check
        QVERIFY(builder.logPath().startsWith(home_->dataDir() + "/game/"));
        qputenv("ZR4_DATA_DIR", home_->path("moved").toUtf8());
        builder.refresh();
        QCOMPARE(builder.logPath(), home_->path("moved/game/build.log"));
    }
};

QTEST_GUILESS_MAIN(BuildStampTest)
#include "buildstamp_test.moc"
