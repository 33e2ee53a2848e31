// The names the Controls tab's key capture stores, against SDL's scancode lookup and the runtime's own
// binding parser. A name either does not know would leave the input silently unbound.
#include "KeyNames.h"

#include "zr4rt/input.hpp"

#include <SDL_keyboard.h>

#include <QtTest>

#include <clocale>
#include <locale.h>

class KeyNamesTest : public QObject {
    Q_OBJECT
private slots:
    void table_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        const int none = Qt::NoModifier, kp = Qt::KeypadModifier, shift = Qt::ShiftModifier;
        QTest::newRow("right Shift") << int(Qt::Key_Shift) << shift << "" << "Left Shift";
        QTest::newRow("AltGr") << int(Qt::Key_AltGr) << none << "" << "Right Alt";
        QTest::newRow("keypad 5") << int(Qt::Key_5) << kp << "5" << "Keypad 5";
        QTest::newRow("F13") << int(Qt::Key_F13) << none << "" << "F13";
        QTest::newRow("F24") << int(Qt::Key_F24) << none << "" << "F24";
        QTest::newRow("Escape") << int(Qt::Key_Escape) << none << "\x1b" << "Escape";
        QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << kp << "\r" << "Keypad Enter";
        QTest::newRow("keypad +") << int(Qt::Key_Plus) << kp << "+" << "Keypad +";
        QTest::newRow("keypad *") << int(Qt::Key_Asterisk) << kp << "*" << "Keypad *";
        QTest::newRow("keypad -") << int(Qt::Key_Minus) << kp << "-" << "Keypad -";
        QTest::newRow("keypad /") << int(Qt::Key_Slash) << kp << "/" << "Keypad /";
        QTest::newRow("keypad .") << int(Qt::Key_Period) << kp << "." << "Keypad .";
        QTest::newRow("main minus") << int(Qt::Key_Minus) << none << "-" << "-";
        QTest::newRow("keypad Home, Num Lock off") << int(Qt::Key_Home) << kp << "" << "Home";
        QTest::newRow("keypad Delete, Num Lock off") << int(Qt::Key_Delete) << kp << "" << "Delete";
        QTest::newRow("left Super") << int(Qt::Key_Super_L) << none << "" << "Left GUI";
        QTest::newRow("right Super") << int(Qt::Key_Super_R) << none << "" << "Right GUI";
        QTest::newRow("Meta") << int(Qt::Key_Meta) << none << "" << "Left GUI";
        QTest::newRow("letter") << int(Qt::Key_Q) << none << "q" << "Q";
        QTest::newRow("shifted letter") << int(Qt::Key_Q) << shift << "Q" << "Q";
        QTest::newRow("grave") << int(Qt::Key_QuoteLeft) << none << "`" << "`";
        QTest::newRow("backslash") << int(Qt::Key_Backslash) << none << "\\" << "\\";
        QTest::newRow("media key, no text") << int(Qt::Key_MediaPlay) << none << "" << "";
        QTest::newRow("shifted digit") << int(Qt::Key_Exclam) << shift << "!" << "";
        QTest::newRow("shifted digit with keypad-less text") << int(Qt::Key_At) << shift << "@" << "";
        QTest::newRow("text of an unknown key") << int(Qt::Key_section) << none << QString::fromUtf8("§") << "";
    }
    void table() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(QString, text);
        QFETCH(QString, name);
        QCOMPARE(KeyNames::sdlName(key, modifiers, text), name);
    }

    // Every key code Qt defines, with the modifiers a capture can see: whatever comes out of the fixed
    // table, the function keys, letters, digits and the keypad must be a name SDL knows; names made from
    // a key's text are dropped when it does not know them, never stored.
    void sweep() {
        const QMetaEnum keys = QMetaEnum::fromType<Qt::Key>();
        const int mods[] = {Qt::NoModifier, Qt::ShiftModifier, Qt::KeypadModifier, Qt::ControlModifier,
                            Qt::KeypadModifier | Qt::ShiftModifier};
        int named = 0;
        for (int i = 0; i < keys.keyCount(); ++i) {
            const int key = keys.value(i);
            const QString text = (key >= 0x20 && key < 0x110000 && key != 0x7f) ? [&] { const char32_t c = char32_t(key); return QString::fromUcs4(&c, 1); }()
                                                                                : QString();
            for (int m : mods) {
                const QString fromTable = KeyNames::tableName(key, m, QString());
                const QString name = KeyNames::sdlName(key, m, text);
                // SDL names only the hexadecimal keypad letters; other letters with the keypad flag (no
                // real keyboard sends them) are refused and the capture keeps waiting.
                const bool keypadLetter = (m & Qt::KeypadModifier) && key >= Qt::Key_G && key <= Qt::Key_Z;
                if (keypadLetter)
                    QCOMPARE(name, QString());
                else if (!fromTable.isEmpty())
                    QVERIFY2(KeyNames::runtimeKnows(fromTable),
                             qPrintable(QStringLiteral("%1 gives %2").arg(keys.key(i), fromTable)));
                if (!name.isEmpty()) {
                    ++named;
                    const zr4rt::input::Binding parsed = zr4rt::input::parse_binding(name.toUtf8().constData());
                    QVERIFY2(zr4rt::input::binding_kind(parsed) == zr4rt::input::kKey, qPrintable(name));
                    QCOMPARE(int(zr4rt::input::binding_code(parsed)),
                             int(SDL_GetScancodeFromName(name.toUtf8().constData())));
                    QVERIFY2(!name.startsWith(QLatin1String("Mouse ")) && !name.startsWith(QLatin1String("Wheel ")),
                             qPrintable(name));
                }
            }
        }
        QVERIFY(named > 300);
    }

    // Key texts whose upper case is an SDL name spelled with a small "i": under a Turkish locale, which
    // the launcher takes from the player's environment, the C library does not pair "I" with "i", yet
    // the runner (C locale) knows these names. The capture must store what it stores under the C locale.
    void namesUnderATurkishLocale_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("name");
        QTest::newRow("mail") << "mail" << "MAIL";
        QTest::newRow("find") << "find" << "FIND";
        QTest::newRow("again") << "again" << "AGAIN";
        QTest::newRow("right") << "right" << "RIGHT";
        QTest::newRow("printscreen") << "printscreen" << "PRINTSCREEN";
    }
    void namesUnderATurkishLocale() {
        QFETCH(QString, text);
        QFETCH(QString, name);
        // The locale is made once, in a folder of the test's own, so the machine need not have it installed.
        static QTemporaryDir dir;
        static const bool made = dir.isValid() &&
                                 QProcess::execute(QStringLiteral("localedef"),
                                                   {QStringLiteral("-i"), QStringLiteral("tr_TR"), QStringLiteral("-f"),
                                                    QStringLiteral("UTF-8"), dir.path() + QStringLiteral("/tr_TR.UTF-8")}) == 0;
        if (!made) QSKIP("localedef cannot make tr_TR.UTF-8 here");
        const QByteArray oldPath = qgetenv("LOCPATH");
        qputenv("LOCPATH", dir.path().toLocal8Bit());
        const std::string previous = std::setlocale(LC_ALL, nullptr);
        const bool turkish = std::setlocale(LC_ALL, "tr_TR.UTF-8") != nullptr;
        const QString stored = KeyNames::sdlName(Qt::Key_unknown, Qt::NoModifier, text);
        // The search path goes back first: while it names only the test's folder, the C library cannot find
        // the developer's own locale (fr_FR.UTF-8, say), and the process would stay Turkish.
        if (oldPath.isNull()) qunsetenv("LOCPATH"); else qputenv("LOCPATH", oldPath);
        const bool restored = std::setlocale(LC_ALL, previous.c_str()) != nullptr;
        QVERIFY(turkish);
        QVERIFY(restored);
        QCOMPARE(stored, name);
        // The runner parses under the C locale, whatever the environment this test runs in.
        static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
        QVERIFY(cLocale);
        const locale_t before = uselocale(cLocale);
        const uint32_t kind = zr4rt::input::binding_kind(zr4rt::input::parse_binding(name.toUtf8().constData()));
        uselocale(before);
        QVERIFY(kind == zr4rt::input::kKey);
    }

    // The mouse and wheel names the capture stores, and the defaults of the 22 rows, as the runtime reads them.
    void mouseWheelAndDefaultNames() {
        using namespace zr4rt::input;
        const struct { const char* name; uint32_t kind; } names[] = {
            {"Mouse Left", kMouseButton}, {"Mouse Right", kMouseButton}, {"Mouse Middle", kMouseButton},
            {"Mouse X1", kMouseButton},   {"Mouse X2", kMouseButton},    {"Wheel Up", kWheelUp},
            {"Wheel Down", kWheelDown},   {"Left Shift", kKey},          {"Left Ctrl", kKey},
            {"Space", kKey},              {"Escape", kKey},              {"Tab", kKey},
        };
        for (const auto& n : names) QCOMPARE(binding_kind(parse_binding(n.name)), n.kind);
        QCOMPARE(binding_kind(parse_binding("")), uint32_t(kUnbound));
    }
};

QTEST_GUILESS_MAIN(KeyNamesTest)
#include "keynames_test.moc"
