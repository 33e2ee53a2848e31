#include "LauncherShell.h"

#include <zr4rt/guest.h>
#include <zr4rt/std_descriptors.hpp>

#include "ToolPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMetaObject>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QUrl>
#include <QtQml/qqmlextensionplugin.h>
#include <QtQml>

#include <memory>

Q_IMPORT_QML_PLUGIN(ZR4LauncherPlugin)

int launcherRuntimeAbi() {
    return ZR4RT_ABI_VERSION;
}

QString launcherIconPath() {
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty())
        data = ToolPaths::homeFolder() + QStringLiteral("/.local/share");
    return data + QStringLiteral("/zr4-native/art") + QStringLiteral("/icon.png");
}

QString launcherArtLogo() {
    const QString icon = launcherIconPath();
    if (!QFileInfo(icon).isFile())
        return QString();
    return QUrl::fromLocalFile(icon).toString();
}

namespace {
// A key held on a focused button repeats, and each repeated release would click the button again: one
// press of Space on "Back up all" would make a second backup in the same second, which fails and is
// reported over the first, and a switch would flip back and forth to wherever the hold ends. A button
// takes only the first press and the final release of a held key; the repeats in between go nowhere.
// Space on a button that is no longer shown goes nowhere either.
class HeldKeyFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)
            return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        if (key->key() != Qt::Key_Space && key->key() != Qt::Key_Select)
            return false;
        const auto* window = qobject_cast<QQuickWindow*>(watched);
        if (window == nullptr)
            return false;
        const QQuickItem* focus = window->activeFocusItem();
        if (focus == nullptr || !focus->inherits("QQuickAbstractButton"))
            return false;
        // A button that was hidden keeps the focus: "Build the game" once the build has made Play appear
        // in its place would build the whole game again on the next Space. A hidden button is not pressed.
        return key->isAutoRepeat() || !focus->isVisible();
    }
};
}  // namespace

void registerLauncherTypes() {
    static bool registered = false;
    if (registered)
        return;
    registered = true;
    QCoreApplication::instance()->installEventFilter(new HeldKeyFilter(QCoreApplication::instance()));
    qmlRegisterUncreatableType<LobbyClient>("ZR4Launcher", 1, 0, "LobbyClient",
                                            QStringLiteral("use the lobby context property"));
}

void publishBackEnd(QQmlContext* context, LauncherBackEnd& backEnd, const QString& artLogo) {
    context->setContextProperty(QStringLiteral("settings"), &backEnd.settings);
    context->setContextProperty(QStringLiteral("identifier"), &backEnd.identifier);
    context->setContextProperty(QStringLiteral("game"), &backEnd.game);
    context->setContextProperty(QStringLiteral("builder"), &backEnd.builder);
    context->setContextProperty(QStringLiteral("shaders"), &backEnd.shaders);
    context->setContextProperty(QStringLiteral("artLogo"), artLogo);
    context->setContextProperty(QStringLiteral("gpuInfo"), &backEnd.gpuInfo);
    context->setContextProperty(QStringLiteral("saveManager"), &backEnd.saveManager);
    context->setContextProperty(QStringLiteral("lobby"), &backEnd.lobby);
    context->setContextProperty(QStringLiteral("runtimeAbi"), launcherRuntimeAbi());
}

int runLauncher(int argc, char** argv) {
    zr4rt::hold_standard_descriptors();
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zr4-native"));
    QCoreApplication::setOrganizationName(QStringLiteral("zr4-native"));
    QGuiApplication::setDesktopFileName(QStringLiteral("zr4-native"));

    auto font = std::make_unique<QFont>();
    font->setFamilies({QStringLiteral("Inter"), QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"),
                       QStringLiteral("sans-serif")});
    QGuiApplication::setFont(*font);

    QQuickStyle::setStyle(QStringLiteral("Basic"));

    const QString artLogo = launcherArtLogo();
    if (!artLogo.isEmpty())
        QGuiApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("zr4-native"), QIcon(launcherIconPath())));

    int code = 0;
    {
        LauncherBackEnd backEnd;
        registerLauncherTypes();
        {
            QQmlApplicationEngine engine;
            engine.addImportPath(QString::fromLatin1(kLauncherImportPath));
            publishBackEnd(engine.rootContext(), backEnd, artLogo);

            bool ok = false;
            const int smoke = qEnvironmentVariableIntValue("ZR4_LAUNCHER_SMOKE", &ok);
            const bool smokeMode = ok && smoke != 0;

            QObject::connect(
                &engine, &QQmlApplicationEngine::objectCreated, app.get(),
                [smokeMode](QObject* root, const QUrl&) {
                    if (!root) {
                        QCoreApplication::exit(1);
                    } else if (smokeMode) {
                        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                                  Qt::QueuedConnection);
                    }
                },
                Qt::QueuedConnection);
            QObject::connect(
                &engine, &QQmlApplicationEngine::objectCreationFailed, app.get(),
                [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);

            engine.load(QUrl(QString::fromLatin1(kLauncherMainUrl)));
            code = QGuiApplication::exec();
        }
    }
    font.reset();
    app.reset();
    return code;
}
