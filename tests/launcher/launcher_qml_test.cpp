// The launcher's interface under Qt Quick Test: the real QML module and the real back-end objects,
// published as the launcher publishes them, in a home of the test's own.
#include "LauncherShell.h"
#include "LauncherTestHome.h"
#include "zr4rt/guest.h"

#include <QClipboard>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQmlContext>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QKeyEvent>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQuickTest>
#include <QTcpServer>
#include <QTcpSocket>

#include "ToolPaths.h"

#include <memory>

// What the QML tests need beyond the back end: files in the test home, the clipboard, a URL handler.
class TestSupport : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString home READ home CONSTANT)
    Q_PROPERTY(QString demoIso READ demoIso CONSTANT)
    Q_PROPERTY(QString settingsFile READ settingsFile CONSTANT)
    Q_PROPERTY(QString profilesDir READ profilesDir CONSTANT)
    Q_PROPERTY(QString includeDir READ includeDir CONSTANT)
    Q_PROPERTY(QString runtimeLib READ runtimeLib CONSTANT)
    // The game-library interface version of the runtime header the launcher was built with.
    Q_PROPERTY(int headerAbi READ headerAbi CONSTANT)
    Q_PROPERTY(QStringList openedUrls READ openedUrls NOTIFY openedUrlsChanged)
public:
    explicit TestSupport(const QString& home) : home_(home) {}
    QString home() const { return home_; }
    QString demoIso() const { return QStringLiteral(ZR4_TEST_DEMO_ISO); }
    QString profilesDir() const { return QStringLiteral(ZR4_TEST_PROFILES); }
    QString includeDir() const { return QStringLiteral(ZR4_TEST_INCLUDE); }
    QString runtimeLib() const { return QStringLiteral(ZR4_TEST_RUNTIME_LIB); }
    QString settingsFile() const { return home_ + QStringLiteral("/config/zr4-native/settings.toml"); }
    QStringList openedUrls() const { return opened_; }
    Q_INVOKABLE QString readFile(const QString& path) const { return QString::fromUtf8(readBytes(path)); }
    Q_INVOKABLE bool writeFile(const QString& path, const QString& text) const {
        return writeBytes(path, text.toUtf8());
    }
    Q_INVOKABLE bool exists(const QString& path) const { return QFileInfo::exists(path); }
    Q_INVOKABLE bool copyFile(const QString& from, const QString& to) const {
        QDir().mkpath(QFileInfo(to).absolutePath());
        QFile::remove(to);
        return QFile::copy(from, to);
    }
    Q_INVOKABLE bool removeFile(const QString& path) const { return QFile::remove(path); }
    Q_INVOKABLE bool appendFile(const QString& path, const QString& text) const {
        QFile file(path);
        return file.open(QIODevice::Append) && file.write(text.toUtf8()) == text.toUtf8().size();
    }
    Q_INVOKABLE QString sha1Of(const QString& path) const {
        return QString::fromLatin1(QCryptographicHash::hash(readBytes(path), QCryptographicHash::Sha1).toHex());
    }
    // A key press and release delivered to the window of an item, as the platform would: QtTest's own
    // key functions only know keys with an ASCII form, not AltGr, Super or the media keys.
    Q_INVOKABLE void sendKey(QObject* item, int key, int modifiers, const QString& text) const {
        auto* quickItem = qobject_cast<QQuickItem*>(item);
        if (quickItem == nullptr || quickItem->window() == nullptr) return;
        QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers), text);
        QGuiApplication::sendEvent(quickItem->window(), &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers), text);
        QGuiApplication::sendEvent(quickItem->window(), &release);
    }
    // A key held down long enough to repeat, as X11 and Wayland deliver it through Qt: the press, then
    // `repeats` auto-repeated release and press pairs, then the release.
    Q_INVOKABLE void holdKey(QObject* item, int key, int modifiers, const QString& text, int repeats) const {
        // The keys go to the item's window for the whole hold, as a keyboard's do, even when the item
        // leaves it on the way (a dialog button whose dialog closes).
        auto* quickItem = qobject_cast<QQuickItem*>(item);
        if (quickItem == nullptr || quickItem->window() == nullptr) return;
        QPointer<QQuickWindow> window = quickItem->window();
        auto send = [&](QEvent::Type type, bool autoRepeat) {
            if (window.isNull()) return;
            QKeyEvent event(type, key, Qt::KeyboardModifiers(modifiers), text, autoRepeat);
            QGuiApplication::sendEvent(window, &event);
        };
        send(QEvent::KeyPress, false);
        for (int i = 0; i < repeats; ++i) {
            send(QEvent::KeyRelease, true);
            send(QEvent::KeyPress, true);
        }
        send(QEvent::KeyRelease, false);
    }
    Q_INVOKABLE QString environment(const QString& name) const { return qEnvironmentVariable(name.toUtf8().constData()); }
    Q_INVOKABLE QString gameLibPath() const { return ToolPaths::resolve().gameLib; }
    Q_INVOKABLE QString fakesDir() const { return QStringLiteral(FAKES_DIR); }
    Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }
    Q_INVOKABLE void clearOpenedUrls() { opened_.clear(); emit openedUrlsChanged(); }
    int headerAbi() const { return ZR4RT_ABI_VERSION; }
    Q_INVOKABLE QString artLogo() const { return launcherArtLogo(); }
    Q_INVOKABLE QString iconPath() const { return launcherIconPath(); }
    Q_INVOKABLE void setEnv(const QString& name, const QString& value) const {
        qputenv(name.toUtf8().constData(), value.toUtf8());
    }
    // A one-connection lobby server on loopback: it welcomes the hello and, on request, puts the
    // player into lobby 3.
    Q_INVOKABLE int startLobbyServer() {
        lobbyServer_.close();
        if (!lobbyServer_.listen(QHostAddress::LocalHost, 0))
            return 0;
        QObject::connect(&lobbyServer_, &QTcpServer::newConnection, this, [this] {
            lobbyPeer_ = lobbyServer_.nextPendingConnection();
            QObject::connect(lobbyPeer_, &QTcpSocket::readyRead, this, [this] {
                lobbyIn_.append(lobbyPeer_->readAll());
                if (!welcomed_ && lobbyIn_.contains('\n')) {
                    welcomed_ = true;
                    sendLobby({{"op", "welcome"}, {"player_id", 7}, {"motd", "hi"}, {"token", "00112233445566ff"},
                               {"vaddr", "10.1.2.3"}, {"udp_port", 40000}});
                }
            });
        });
        return lobbyServer_.serverPort();
    }
    Q_INVOKABLE void joinLobby() {
        sendLobby({{"op", "joined"},
                   {"lobby", QVariantMap{{"id", 3}, {"name", "g"}, {"members", QVariantList{QVariantMap{{"id", 7}}}}}}});
    }
public slots:
    void openUrl(const QUrl& url) {
        opened_ << url.toString(QUrl::FullyEncoded);
        emit openedUrlsChanged();
    }
signals:
    void openedUrlsChanged();

private:
    void sendLobby(const QVariantMap& message) {
        if (!lobbyPeer_)
            return;
        lobbyPeer_->write(QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact) + '\n');
        lobbyPeer_->flush();
    }
    QString home_;
    QStringList opened_;
    QTcpServer lobbyServer_;
    QTcpSocket* lobbyPeer_ = nullptr;
    QByteArray lobbyIn_;
    bool welcomed_ = false;
};

// A lobby server on 127.0.0.1 for the Online tab: one client at a time, lines in and out as JSON, and a
// second listener that only counts connections (a URL in a server text must never be fetched).
class FakeLobby : public QObject {
    Q_OBJECT
    Q_PROPERTY(int port READ port CONSTANT)
    Q_PROPERTY(int bystanderPort READ bystanderPort CONSTANT)
    Q_PROPERTY(int bystanderConnections READ bystanderConnections NOTIFY bystanderConnectionsChanged)
public:
    FakeLobby() {
        server_.listen(QHostAddress::LocalHost, 0);
        bystander_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            peer_ = server_.nextPendingConnection();
            connect(peer_, &QTcpSocket::readyRead, this, [this] { received_.append(peer_->readAll()); });
        });
        connect(&bystander_, &QTcpServer::newConnection, this, [this] {
            delete bystander_.nextPendingConnection();
            ++bystanderConnections_;
            emit bystanderConnectionsChanged();
        });
    }
    int port() const { return server_.serverPort(); }
    int bystanderPort() const { return bystander_.serverPort(); }
    int bystanderConnections() const { return bystanderConnections_; }
    Q_INVOKABLE bool hasClient() const { return peer_ != nullptr && peer_->state() == QAbstractSocket::ConnectedState; }
    Q_INVOKABLE void send(const QVariantMap& message) {
        if (!peer_) return;
        peer_->write(QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact) + '\n');
        peer_->flush();
    }
    // Every complete line the client sent since the last call, parsed.
    Q_INVOKABLE QVariantList take() {
        QVariantList out;
        qsizetype feed;
        while ((feed = received_.indexOf('\n')) >= 0) {
            out << QJsonDocument::fromJson(received_.left(feed)).object().toVariantMap();
            received_.remove(0, feed + 1);
        }
        return out;
    }
    Q_INVOKABLE void drop() {
        if (peer_) peer_->abort();
        peer_ = nullptr;
        received_.clear();
    }
signals:
    void bystanderConnectionsChanged();

private:
    QTcpServer server_;
    QTcpServer bystander_;
    QTcpSocket* peer_ = nullptr;
    QByteArray received_;
    int bystanderConnections_ = 0;
};

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine* engine) {
        // Each test file gets an engine of its own, and with it a fresh home and fresh back-end objects.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        backEnd_.reset();
        fakeLobby_.reset();
        support_.reset();
        home_.reset();
        home_ = std::make_unique<LauncherTestHome>();
        // The real recompiler identifies the discs; building is not exercised here.
        qputenv("ZR4_TARVEX", ZR4_TEST_TARVEX);
        qputenv("ZR4_PROFILES", ZR4_TEST_PROFILES);
        support_ = std::make_unique<TestSupport>(home_->path());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), support_.get(), "openUrl");
        backEnd_ = std::make_unique<LauncherBackEnd>();
        registerLauncherTypes();
        engine->addImportPath(QString::fromLatin1(kLauncherImportPath));
        publishBackEnd(engine->rootContext(), *backEnd_, launcherArtLogo());
        engine->rootContext()->setContextProperty(QStringLiteral("testSupport"), support_.get());
        fakeLobby_ = std::make_unique<FakeLobby>();
        engine->rootContext()->setContextProperty(QStringLiteral("fakeLobby"), fakeLobby_.get());
    }
    void cleanupTestCase() {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }

private:
    std::unique_ptr<LauncherTestHome> home_;
    std::unique_ptr<TestSupport> support_;
    std::unique_ptr<LauncherBackEnd> backEnd_;
    std::unique_ptr<FakeLobby> fakeLobby_;
};

QUICK_TEST_MAIN_WITH_SETUP(launcher_qml, Setup)

#include "launcher_qml_test.moc"
