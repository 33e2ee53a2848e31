// The settings store: values through set, the file's bytes, get, and the signals; the unparsable file
// kept aside; and the runtime's own reader seeing every key the launcher writes.
#include <QSignalSpy>
#include <QtTest>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cmath>
#include <limits>

#include "LauncherTestHome.h"
#include "SaveManager.h"
#include "Settings.h"

// A disk that fails part way into a file: once armed, the next read returns only its first bytes (as a
// read may: g_bytes_before_the_error of them) and every read after it fails with EIO until disarmed. The executable's read comes before the C library's for
// Qt as well.
namespace {
std::atomic<int> g_failing_read{0};
std::atomic<size_t> g_bytes_before_the_error{0};
}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t length) {
    static const auto real = reinterpret_cast<ssize_t (*)(int, void*, size_t)>(dlsym(RTLD_NEXT, "read"));
    int step = 1;
    if (g_failing_read.compare_exchange_strong(step, 2)) return real(fd, buffer, std::min(length, g_bytes_before_the_error.load()));
    if (g_failing_read.load() == 2) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, length);
}

// A disk that refuses to move a file (a failing disk, or a network file system that refuses the move
// for a while): while armed, every rename fails with EIO.
namespace {
std::atomic<bool> g_failing_rename{false};
}  // namespace

extern "C" int rename(const char* from, const char* to) {
    static const auto real = reinterpret_cast<int (*)(const char*, const char*)>(dlsym(RTLD_NEXT, "rename"));
    if (g_failing_rename) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    static const auto real =
        reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(dlsym(RTLD_NEXT, "renameat2"));
    if (g_failing_rename) {
        errno = EIO;
        return -1;
    }
    return real(fromDir, from, toDir, to, flags);
}

// A full disk for the length of `save`: a file may hold `room` bytes, and a write past them fails (with
// SIGXFSZ ignored) instead of ending the test.
template <typename Save>
void withRoomFor(int room, Save save) {
    rlimit old{};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    rlimit limited = old;
    limited.rlim_cur = rlim_t(room);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limited) == 0);
    save();
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
}

class SettingsTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;
    QString file() const { return Settings::filePath(); }

private slots:
    void init() { home_ = new LauncherTestHome; }
    void cleanup() { delete home_; }

    void fileFollowsXdgConfigHome() {
        QCOMPARE(file(), home_->path("config/zr4-native/settings.toml"));
        qputenv("XDG_CONFIG_HOME", "");
        QCOMPARE(file(), home_->path("home/.config/zr4-native/settings.toml"));
        // Without a home, the working folder, as the runtime takes it (never the root folder).
        qputenv("XDG_DATA_HOME", "");
        for (const char* home : std::initializer_list<const char*>{"", nullptr}) {
            if (home) qputenv("HOME", home);
            else qunsetenv("HOME");
            QCOMPARE(file(), QString("./.config/zr4-native/settings.toml"));
            QCOMPARE(SaveManager::saveDataDir(), QString("./.local/share/zr4-native"));
        }
    }

    void setWritesAndGetReads_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QByteArray>("line");  // as written under [s]
        QTest::addColumn<QVariant>("read");    // get() in this launcher and in the next one

        QTest::newRow("whole double") << QVariant(90.0) << QByteArray("k = 90") << QVariant(qint64(90));
        QTest::newRow("fraction") << QVariant(0.25) << QByteArray("k = 0.25") << QVariant(0.25);
        QTest::newRow("negative whole float") << QVariant(float(-2)) << QByteArray("k = -2") << QVariant(qint64(-2));
        QTest::newRow("1e15 stays float") << QVariant(1e15) << QByteArray("k = 1000000000000000.0") << QVariant(1e15);
        QTest::newRow("just below 1e15") << QVariant(999999999999999.0) << QByteArray("k = 999999999999999")
                                         << QVariant(qint64(999999999999999));
        QTest::newRow("infinity") << QVariant(std::numeric_limits<double>::infinity()) << QByteArray("k = inf")
                                  << QVariant(std::numeric_limits<double>::infinity());
        QTest::newRow("int") << QVariant(int(-7)) << QByteArray("k = -7") << QVariant(qint64(-7));
        QTest::newRow("uint") << QVariant(uint(4000000000u)) << QByteArray("k = 4000000000")
                              << QVariant(qint64(4000000000));
        QTest::newRow("int64") << QVariant(qint64(1) << 40) << QByteArray("k = 1099511627776")
                               << QVariant(qint64(1) << 40);
        QTest::newRow("long") << QVariant::fromValue(long(-5)) << QByteArray("k = -5") << QVariant(qint64(-5));
        QTest::newRow("unsigned long") << QVariant::fromValue(5ul) << QByteArray("k = 5") << QVariant(qint64(5));
        QTest::newRow("bool") << QVariant(true) << QByteArray("k = true") << QVariant(true);
        QTest::newRow("string") << QVariant(QStringLiteral("Wheel Up")) << QByteArray("k = 'Wheel Up'")
                                << QVariant(QStringLiteral("Wheel Up"));
        QTest::newRow("string list") << QVariant(QStringList{"a", "b c"}) << QByteArray("k = [ 'a', 'b c' ]")
                                     << QVariant(QStringList{"a", "b c"});
        // Text pasted from a file saved with a byte-order mark begins with U+FEFF; it is part of the value.
        QTest::newRow("leading U+FEFF") << QVariant(QStringLiteral("\uFEFFBob")) << QByteArray("k = '\xEF\xBB\xBF" "Bob'")
                                        << QVariant(QStringLiteral("\uFEFFBob"));
        QTest::newRow("list, leading U+FEFF") << QVariant(QStringList{QStringLiteral("\uFEFFa")}) << QByteArray("k = [ '\xEF\xBB\xBF" "a' ]")
                                              << QVariant(QStringList{QStringLiteral("\uFEFFa")});
        QTest::newRow("variant list") << QVariant(QVariantList{1, "x", true}) << QByteArray("k = [ '1', 'x', 'true' ]")
                                      << QVariant(QStringList{"1", "x", "true"});
        QTest::newRow("invalid") << QVariant() << QByteArray("k = ''") << QVariant(QString());
        QTest::newRow("other type as text") << QVariant(QUrl("file:///a b")) << QByteArray("k = 'file:///a b'")
                                            << QVariant(QStringLiteral("file:///a b"));
    }
    void setWritesAndGetReads() {
        QFETCH(QVariant, value);
        QFETCH(QByteArray, line);
        QFETCH(QVariant, read);
        Settings settings;
        QSignalSpy changed(&settings, &Settings::changed);
        settings.set("s", "k", value);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0], (QVariantList{"s", "k"}));
        const QByteArray bytes = readBytes(file());
        QVERIFY2(bytes.endsWith("\n"), bytes);
        QVERIFY2(bytes.split('\n').contains(line), bytes);
        QCOMPARE(settings.get("s", "k"), read);
        QCOMPARE(settings.get("s", "k").metaType(), read.metaType());
        Settings reloaded;
        QCOMPARE(reloaded.get("s", "k"), read);
    }

    void nanIsWrittenAsFloat() {
        Settings settings;
        settings.set("s", "k", std::nan(""));
        QVERIFY(readBytes(file()).split('\n').contains("k = nan"));
        QVERIFY(std::isnan(Settings().get("s", "k").toDouble()));
    }

    void setReplacesAnyEarlierTypeAndRewritesEvenWhenUnchanged() {
        Settings settings;
        settings.set("graphics", "aa", 3);
        settings.set("graphics", "aa", "smaa");
        QCOMPARE(settings.get("graphics", "aa"), QVariant("smaa"));
        QFile::remove(file());
        QSignalSpy changed(&settings, &Settings::changed);
        settings.set("graphics", "aa", "smaa");
        QCOMPARE(changed.count(), 1);
        QVERIFY(QFile::exists(file()));
    }

    void dottedSectionsNestAndReplaceValuesInTheWay() {
        Settings settings;
        settings.set("", "controls", "a string in the way");
        settings.set("controls..keyboard", "move_forward", "Up");
        QCOMPARE(settings.get("controls.keyboard", "move_forward"), QVariant("Up"));
        QCOMPARE(settings.get("", "controls", "fallback"), QVariant("fallback"));  // a table is no value
        QCOMPARE(settings.get("controls", "keyboard", 5), QVariant(5));
        QVERIFY2(readBytes(file()).contains("[controls.keyboard]"), readBytes(file()));
    }

    void getOfMissingOrForeignNodesGivesTheFallback() {
        writeBytes(file(), "[s]\nlist = [ 'a', 1, 'b', true, 2.5 ]\nwhen = 1979-05-27\n[s.t]\n");
        Settings settings;
        QCOMPARE(settings.get("s", "list"), QVariant(QStringList{"a", "b"}));
        QCOMPARE(settings.get("s", "when", "fb"), QVariant("fb"));
        QCOMPARE(settings.get("s", "t", "fb"), QVariant("fb"));
        QCOMPARE(settings.get("s", "missing", 7), QVariant(7));
        QCOMPARE(settings.get("nowhere", "k", 8), QVariant(8));
        QVERIFY(!settings.get("nowhere", "k").isValid());
    }

    void clearSection() {
        Settings settings;
        QSignalSpy changed(&settings, &Settings::changed);
        settings.clearSection("controls.keyboard");
        QCOMPARE(changed.count(), 0);
        QVERIFY(!QFile::exists(file()));

        settings.set("controls.keyboard", "button_a", "Space");
        settings.set("controls", "invert_y", true);
        changed.clear();
        settings.clearSection("controls.keyboard");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0], (QVariantList{"controls.keyboard", ""}));
        QVERIFY(!settings.get("controls.keyboard", "button_a").isValid());
        QCOMPARE(settings.get("controls", "invert_y"), QVariant(true));
        QVERIFY(readBytes(file()).contains("[controls.keyboard]"));

        for (const char* whole : {"", "..."}) {
            settings.set("graphics", "ssao", false);
            changed.clear();
            settings.clearSection(whole);
            QCOMPARE(changed.count(), 1);
            QCOMPARE(readBytes(file()).trimmed(), QByteArray());
            QVERIFY(!settings.get("graphics", "ssao").isValid());
        }
    }

    void isoPath() {
        Settings settings;
        QSignalSpy iso(&settings, &Settings::isoPathChanged);
        QStringList order;
        connect(&settings, &Settings::changed, this, [&](const QString& s, const QString& k) { order << s + "." + k; });
        connect(&settings, &Settings::isoPathChanged, this, [&] { order << "isoPathChanged"; });
        settings.setIsoPath("");
        QCOMPARE(iso.count(), 0);
        QVERIFY(!QFile::exists(file()));
        settings.setIsoPath("/discs/v.iso");
        QCOMPARE(order, (QStringList{"game.iso_path", "isoPathChanged"}));
        QCOMPARE(settings.property("isoPath"), QVariant("/discs/v.iso"));
        QFile::remove(file());
        settings.setIsoPath("/discs/v.iso");
        QCOMPARE(iso.count(), 1);
        QVERIFY(!QFile::exists(file()));
    }

    // A hand edit with a typo reads as empty (the runtime does the same), and the first save keeps it
    // aside as settings.toml.bad instead of dropping every setting in it unseen.
    void unparsableFileIsKeptAsBad() {
        const QByteArray broken = "[graphics]\nssao = false\nbloom = = true\n";
        writeBytes(file(), broken);
        writeBytes(file() + ".bad", "an older bad file\n");
        Settings settings;
        QVERIFY(!settings.get("graphics", "ssao").isValid());
        QCOMPARE(readBytes(file()), broken);  // loading writes nothing
        settings.set("fov", "horizontal", 100);
        QCOMPARE(readBytes(file() + ".bad"), broken);
        QVERIFY(readBytes(file()).contains("horizontal = 100"));
        QVERIFY(!readBytes(file()).contains("ssao"));
        settings.set("fov", "horizontal", 101);
        QCOMPARE(readBytes(file() + ".bad"), broken);  // only the unparsed file goes there

        writeBytes(file(), "[graphics]\nssao = false\n");
        Settings good;
        good.set("fov", "horizontal", 95);
        QCOMPARE(readBytes(file() + ".bad"), broken);
        QCOMPARE(good.get("graphics", "ssao"), QVariant(false));
    }

    // A read error part way into the file leaves a cut text that may still parse: saved back, it would
    // lose every setting after the cut for good. It is kept aside as unreadable instead.
    void fileThatCannotBeReadToTheEndIsKeptAsBad() {
        const QByteArray head = "[graphics]\nssao = false\n";
        QByteArray whole = head;
        for (int i = 0; whole.size() < 4000; ++i) whole += "[section" + QByteArray::number(i) + "]\nkey = " + QByteArray::number(i) + "\n";
        writeBytes(file(), whole);
        g_bytes_before_the_error = size_t(head.size());  // the cut falls at a line's end: the part parses
        g_failing_read = 1;
        Settings settings;
        g_failing_read = 0;
        QVERIFY(!settings.get("graphics", "ssao").isValid());
        settings.set("fov", "horizontal", 100);
        QCOMPARE(readBytes(file() + ".bad"), whole);
        QVERIFY(readBytes(file()).contains("horizontal = 100"));
    }

    // A chain of 100000 dotted parts (which overflows the TOML parser's stack, or nests tables deeper than
    // they can be freed or written again) reads as broken too: in a table header, and in an inline table
    // behind a multi-line string whose closing run is longer than three quotes.
    void endlesslyDottedKeyReadsAsBroken_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("tail");
        QTest::newRow("table header") << QByteArray("[graphics") << QByteArray("]\nssao = false\n");
        QTest::newRow("after four single quotes")
            << QByteArray("[graphics]\nx = { y = '''q'''', a") << QByteArray(" = 1 }\nssao = false\n");
        QTest::newRow("after an escaped double quote")
            << QByteArray("[graphics]\nx = { y = \"\"\"q\\\"\"\"\", a") << QByteArray(" = 1 }\nssao = false\n");
    }
    void endlesslyDottedKeyReadsAsBroken() {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, tail);
        QByteArray deep = head;
        for (int i = 0; i < 100000; ++i) deep += ".a";
        deep += tail;
        writeBytes(file(), deep);
        Settings settings;
        QVERIFY(!settings.get("graphics", "ssao").isValid());
        settings.set("fov", "horizontal", 100);
        QCOMPARE(readBytes(file() + ".bad"), deep);
        QVERIFY(readBytes(file()).contains("horizontal = 100"));
    }

    // Text a player types (a cheat list with a comment of three quotes across lines) is written so that
    // the file still reads back, with every other setting beside it; plain text keeps its usual quoting.
    void anyTextReadsBackFromTheFile() {
        Settings settings;
        settings.set("game", "language", "fr");
        const QStringList texts = {"\nafter an empty line", "one\n''' two", "'''\n", "a ''' b", "\"\"\"\n'\n\"", "tab\there\\"};
        for (const QString& text : texts) {
            settings.set("cheats", "codes", text);
            Settings reloaded;
            QCOMPARE(reloaded.get("cheats", "codes"), QVariant(text));
            QCOMPARE(reloaded.get("game", "language"), QVariant("fr"));
        }
        QVERIFY(readBytes(file()).contains("language = 'fr'"));
    }

    // A hand edit may quote any key: the player's later changes must still reach the file, and the odd
    // key stays in it beside them.
    void oddQuotedKeysStillLetTheFileBeSaved_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("section");  // where the odd entry's value 1 reads back
        QTest::addColumn<QString>("key");
        QTest::newRow("apostrophe") << QByteArray("[s]\n\"it's\" = 1") << "s" << "it's";
        QTest::newRow("tab") << QByteArray("[s]\n\"a\\tb\" = 1") << "s" << "a\tb";
        QTest::newRow("line break") << QByteArray("[s]\n\"a\\nb\" = 1") << "s" << "a\nb";
        QTest::newRow("table header") << QByteArray("[\"player's\".t]\nk = 1") << "player's.t" << "k";
        QTest::newRow("inline table") << QByteArray("[s]\nx = { \"o'k\" = { k = 1 } }") << "s.x.o'k" << "k";
        // Written bare, a blank at a key's end reads back as no part of it: the key would lose it.
        QTest::newRow("tab at the end") << QByteArray("[s]\n\"a\\t\" = 1") << "s" << "a\t";
        QTest::newRow("header, tab at the end") << QByteArray("[\"s\\t\"]\nk = 1") << "s\t" << "k";
    }
    void oddQuotedKeysStillLetTheFileBeSaved() {
        QFETCH(QByteArray, entry);
        QFETCH(QString, section);
        QFETCH(QString, key);
        writeBytes(file(), entry + "\n");
        Settings settings;
        QCOMPARE(settings.get(section, key), QVariant(qint64(1)));
        settings.set("fov", "horizontal", 100);
        Settings reloaded;
        QCOMPARE(reloaded.get("fov", "horizontal"), QVariant(qint64(100)));
        QCOMPARE(reloaded.get(section, key), QVariant(qint64(1)));
    }

    // Key chains each within the reader's bound nest deeper together: a dotted key under a dotted header,
    // or in an inline table inside another. Such a file must neither crash the launcher nor stop its
    // saves, nor be rewritten into a file that neither program reads: it is taken as broken and kept
    // aside. Tables exactly as deep as one chain may reach are kept and written back.
    void deeplyNestedHandEdit_data() {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<QString>("section");  // where the entry's value 1 reads back when it is kept
        QTest::addColumn<bool>("kept");
        auto chain = [](int parts) {
            QByteArray text = "a";
            for (int i = 1; i < parts; ++i) text += ".a";
            return text;
        };
        const QString deepest = "t.x." + QString::fromLatin1(chain(254));
        QTest::newRow("dotted key under a dotted header")
            << "[t." + chain(200) + "]\n" + chain(200) + " = 1\n" << QString() << false;
        QTest::newRow("dotted key in an inline table") << "[t]\nx = { " + chain(256) + " = 1 }\n" << QString() << false;
        QTest::newRow("as deep as one chain") << "[t]\nx = { " + chain(255) + " = 1 }\n" << deepest << true;
        QByteArray nested = "[t]\nx = ";
        for (int i = 0; i < 250; ++i) nested += "{ " + chain(256) + " = ";
        nested += "1" + QByteArray(" }").repeated(250) + "\n";
        QTest::newRow("inline tables under dotted keys") << nested << QString() << false;
    }
    void deeplyNestedHandEdit() {
        QFETCH(QByteArray, entry);
        QFETCH(QString, section);
        QFETCH(bool, kept);
        const QByteArray text = "[game]\nlanguage = 'fr'\n\n" + entry;
        writeBytes(file(), text);
        Settings settings;
        settings.set("fov", "horizontal", 100);
        Settings reloaded;
        QCOMPARE(reloaded.get("fov", "horizontal"), QVariant(qint64(100)));
        if (kept) {
            QCOMPARE(reloaded.get("game", "language"), QVariant("fr"));
            QCOMPARE(reloaded.get(section, "a"), QVariant(qint64(1)));
            QVERIFY(!QFileInfo::exists(file() + ".bad"));
        } else {
            QCOMPARE(readBytes(file() + ".bad"), text);
        }
    }

    void unwritableFolderLosesNothingInMemory() {
        QDir(home_->path("config")).removeRecursively();
        writeBytes(home_->path("config"), "a file where the folder should be");
        Settings settings;
        QSignalSpy changed(&settings, &Settings::changed);
        settings.set("game", "language", "fr");
        QCOMPARE(changed.count(), 1);
        QCOMPARE(settings.get("game", "language"), QVariant("fr"));
        QCOMPARE(readBytes(home_->path("config")), QByteArray("a file where the folder should be"));
    }

    // A disk that fills up during a save takes only part of the text. The file must stay as it was: a cut
    // one does not parse, and the next start would read every setting as gone. A file size limit on this
    // process stands in for the full disk; the short text is either written at once (a long cheat list)
    // or waits in the write buffer until the commit.
    void fullDiskKeepsTheWholeFile_data() {
        QTest::addColumn<int>("codes");   // cheat lines in the file
        QTest::addColumn<int>("room");    // bytes a file may hold
        QTest::newRow("buffered") << 300 << 4096;
        QTest::newRow("written at once") << 3000 << 16384;
    }
    void fullDiskKeepsTheWholeFile() {
        QFETCH(int, codes);
        QFETCH(int, room);
        QByteArray text = "[cheats]\ncodes = \"";
        for (int i = 0; i < codes; ++i) text += QByteArray::number(0x80000000u + 4u * i, 16) + " 00000001\\n";
        text += "\"\n\n[game]\nlanguage = 'en'\n";
        QVERIFY(text.size() > room);
        writeBytes(file(), text);
        Settings settings;
        QCOMPARE(settings.get("game", "language"), QVariant("en"));

        withRoomFor(room, [&] { settings.set("game", "language", "fr"); });
        if (QTest::currentTestFailed()) return;

        QCOMPARE(readBytes(file()), text);
        QCOMPARE(QDir(QFileInfo(file()).absolutePath()).entryList(QDir::Files), QStringList{"settings.toml"});
        settings.set("game", "language", "de");  // with room again, the next save writes it all
        Settings reloaded;
        QCOMPARE(reloaded.get("game", "language"), QVariant("de"));
        QCOMPARE(reloaded.get("cheats", "codes").toString().count('\n'), codes);
    }

    // The unparsed file is moved aside before the new one is written. When the move fails on a disk that
    // is also full, the unparsed file must stay where it was (or whole under its new name), never be
    // swapped for a copy that the full disk cut short. A file size limit stands in for the full disk.
    void unparsableFileSurvivesAFailedMoveOnAFullDisk_data() {
        QTest::addColumn<int>("room");  // bytes a file may hold
        QTest::newRow("nothing") << 0;
        QTest::newRow("a few bytes") << 10;
    }
    void unparsableFileSurvivesAFailedMoveOnAFullDisk() {
        QFETCH(int, room);
        const QByteArray broken = "[graphics]\nssao = false\nbloom = = true\n[cheats]\ncodes = \"by hand\"\n";
        writeBytes(file(), broken);
        Settings settings;

        g_failing_rename = true;
        withRoomFor(room, [&] { settings.set("fov", "horizontal", 100); });
        g_failing_rename = false;
        if (QTest::currentTestFailed()) return;

        QVERIFY2(readBytes(file()) == broken || readBytes(file() + ".bad") == broken,
                 "the unparsed file is gone: " + readBytes(file()) + " / " + readBytes(file() + ".bad"));
        settings.set("fov", "horizontal", 101);  // with room again, it is kept aside and the new file written
        QCOMPARE(readBytes(file() + ".bad"), broken);
        QVERIFY(readBytes(file()).contains("horizontal = 101"));
    }

    // Every key the runtime reads, written as the interface's widgets write it and each unlike its
    // default: the runtime's reader (in a child process) must see every one.
    void runtimeReadsEveryKeyTheLauncherWrites() {
        Settings settings;
        struct Key {
            const char* section;
            const char* key;
            QVariant value;
        };
        const Key keys[] = {
            {"graphics", "internal_scale", 4.0},      {"graphics", "upscaler", "lanczos"},
            {"graphics", "sharpening", 55.0},         {"graphics", "aa", "fxaa"},
            {"graphics", "texture_filter", "trilinear"}, {"graphics", "anisotropy", 4},
            {"graphics", "lod_bias", 0.75},           {"graphics", "shader_cache", false},
            {"graphics", "ssao", false},              {"graphics", "ssao_strength", 150.0},
            {"graphics", "bloom", false},             {"graphics", "bloom_strength", 50.0},
            {"graphics", "texture_packs", false},     {"graphics", "texture_dump", true},
            {"graphics", "aspect", "16:9"},           {"graphics", "model_detail", "normal"},
            {"gore", "blood", "max"},                 {"game", "skip_boot_waits", false},
            {"game", "language", "de"},               {"fov", "horizontal", 110.0},
            {"display", "fps_limit", 144},            {"display", "vsync", "mailbox"},
            {"display", "mode", "borderless"},
        };
        for (const Key& k : keys) settings.set(k.section, k.key, k.value);

        QProcessEnvironment env;
        env.insert("HOME", home_->path("home"));
        env.insert("XDG_CONFIG_HOME", home_->path("config"));
        const RunResult probe = runProgram(ZR4_SETTINGS_PROBE, {home_->path("probe.log")}, 30000, env);
        QCOMPARE(probe.exitCode, 0);
        QMap<QString, QString> fields;
        for (const QByteArray& line : probe.out.split('\n')) {
            const int eq = line.indexOf('=');
            if (eq > 0) fields[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
        }
        const QMap<QString, QString> expected{
            {"internal_scale", "4"},      {"upscaler_mode", "4"},        {"sharpening", "0.55"},
            {"aa_mode", "1"},             {"aa", "fxaa"},                {"upscaler", "lanczos"},
            {"texture_filter_mode", "2"}, {"anisotropy", "4"},           {"lod_bias", "0.75"},
            {"shader_cache", "0"},        {"ssao", "0"},                 {"ssao_strength", "1.5"},
            {"bloom", "0"},               {"bloom_strength", "0.5"},     {"texture_packs", "0"},
            {"texture_dump", "1"},        {"aspect", "16:9"},            {"model_detail", "normal"},
            {"blood", "max"},             {"skip_boot_waits", "0"},      {"language", "de"},
            {"fov_horizontal", "110"},    {"fps_limit", "144"},          {"vsync", "mailbox"},
            {"window_mode", "borderless"},
        };
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(fields.value(it.key()) == it.value(),
                     qPrintable(it.key() + ": " + fields.value(it.key()) + " != " + it.value()));
    }
};

QTEST_GUILESS_MAIN(SettingsTest)
#include "settings_test.moc"
