#include "LobbyClient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// The password and the relay token travel in the protocol's messages only: nothing here logs them.

LobbyClient::LobbyClient(QObject* parent) : QObject(parent) {
    m_pingTimer.setInterval(15000);
    m_listTimer.setInterval(5000);
    connect(&m_pingTimer, &QTimer::timeout, this, [this] { send({{QStringLiteral("op"), QStringLiteral("ping")}}); });
    connect(&m_listTimer, &QTimer::timeout, this, [this] {
        if (m_currentLobby.isEmpty()) send({{QStringLiteral("op"), QStringLiteral("list")}});
    });
    connect(&m_socket, &QTcpSocket::connected, this, &LobbyClient::onConnected);
    connect(&m_socket, &QTcpSocket::readyRead, this, &LobbyClient::onReadyRead);
    connect(&m_socket, &QTcpSocket::disconnected, this, &LobbyClient::onDisconnected);
    connect(&m_socket, &QTcpSocket::errorOccurred, this, &LobbyClient::onSocketError);
}

LobbyClient::~LobbyClient() {
    // Close without a word to the server, and without the socket's notices reaching a half-destroyed
    // object.
    m_socket.disconnect(this);
    m_socket.abort();
}

bool LobbyClient::parseServerAddress(const QString& text, QString* host, quint16* port) {
    const QString t = text.trimmed();
    if (t.isEmpty() || t.contains(QLatin1Char(' '))) return false;
    QString h;
    QString portText;
    bool hasPort = false;
    if (t.startsWith(QLatin1Char('['))) {
        const qsizetype close = t.indexOf(QLatin1Char(']'));
        if (close < 0) return false;
        h = t.mid(1, close - 1);
        const QString rest = t.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) return false;
            portText = rest.mid(1);
            hasPort = true;
        }
    } else if (t.count(QLatin1Char(':')) == 1) {
        const qsizetype colon = t.indexOf(QLatin1Char(':'));
        h = t.left(colon);
        portText = t.mid(colon + 1);
        hasPort = true;
    } else {
        h = t;
    }
    quint16 p = kDefaultPort;
    if (hasPort) {
        if (portText.isEmpty()) return false;
        for (QChar c : portText)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        bool ok = false;
        const qulonglong value = portText.toULongLong(&ok);
        if (!ok || value < 1 || value > 65535) return false;
        p = static_cast<quint16>(value);
    }
    if (h.isEmpty()) return false;
    if (host != nullptr) *host = h;
    if (port != nullptr) *port = p;
    return true;
}

QVariantMap LobbyClient::session() const {
    if (m_state != Connected || m_currentLobby.isEmpty() || m_token.isEmpty() || m_vaddr.isEmpty() || m_udpPort <= 0)
        return {};
    const QString host = m_host.contains(QLatin1Char(':')) ? QLatin1Char('[') + m_host + QLatin1Char(']') : m_host;
    return {{QStringLiteral("server"), host + QLatin1Char(':') + QString::number(m_udpPort)},
            {QStringLiteral("token"), m_token},
            {QStringLiteral("vaddr"), m_vaddr}};
}

void LobbyClient::connectTo(const QString& address, const QString& name, const QString& build) {
    disconnectFromServer();
    QString host;
    quint16 port = 0;
    if (!parseServerAddress(address, &host, &port)) {
        setError(tr("Enter the server as address:port, for example 203.0.113.5:39200."));
        return;
    }
    if (name.trimmed().isEmpty()) {
        setError(tr("Enter a player name."));
        return;
    }
    m_name = name.trimmed();
    m_build = build;
    m_host = host;
    setError(QString());
    setState(Connecting);
    m_socket.connectToHost(host, port);
}

void LobbyClient::disconnectFromServer() {
    m_pingTimer.stop();
    m_listTimer.stop();
    m_buffer.clear();
    ++m_generation;
    if (m_socket.state() != QAbstractSocket::UnconnectedState) {
        m_state = Disconnected;
        m_socket.abort();
    }
    m_lobbies.clear();
    m_currentLobby.clear();
    m_playerId = 0;
    emit lobbiesChanged();
    emit currentLobbyChanged();
    setState(Disconnected);
}

void LobbyClient::refresh() { send({{QStringLiteral("op"), QStringLiteral("list")}}); }

void LobbyClient::createLobby(const QString& name, int maxPlayers, const QString& password) {
    send({{QStringLiteral("op"), QStringLiteral("create")},
          {QStringLiteral("name"), name.trimmed()},
          {QStringLiteral("max_players"), maxPlayers},
          {QStringLiteral("password"), password}});
}

void LobbyClient::joinLobby(int id, const QString& password) {
    send({{QStringLiteral("op"), QStringLiteral("join")},
          {QStringLiteral("lobby_id"), id},
          {QStringLiteral("password"), password}});
}

void LobbyClient::leaveLobby() { send({{QStringLiteral("op"), QStringLiteral("leave")}}); }

void LobbyClient::setError(const QString& text) {
    if (text == m_error) return;
    m_error = text;
    emit errorChanged();
}

void LobbyClient::setState(State state) {
    m_state = state;
    emit stateChanged();
}

void LobbyClient::send(const QVariantMap& message) {
    if (m_socket.state() != QAbstractSocket::ConnectedState) return;
    QByteArray line = QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact);
    line.append('\n');
    m_socket.write(line);
}

void LobbyClient::onConnected() {
    send({{QStringLiteral("op"), QStringLiteral("hello")},
          {QStringLiteral("proto"), 1},
          {QStringLiteral("name"), m_name},
          {QStringLiteral("build"), m_build}});
}

void LobbyClient::onReadyRead() {
    const quint64 generation = m_generation;
    m_buffer.append(m_socket.readAll());
    for (;;) {
        const qsizetype feed = m_buffer.indexOf('\n');
        // The line limit holds however the bytes were cut: a complete line longer than the limit is as
        // broken as the same bytes still waiting for their line feed.
        if ((feed < 0 && m_buffer.size() > kMaxLine) || feed > kMaxLine) {
            setError(tr("The server sent an invalid message."));
            disconnectFromServer();
            return;
        }
        if (feed < 0) return;
        const QByteArray line = m_buffer.left(feed);
        m_buffer.remove(0, feed + 1);
        QJsonParseError parseError{};
        const QJsonDocument doc = QJsonDocument::fromJson(line, &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) continue;
        handleMessage(doc.object());
        // A message that ended the connection (a refused hello) ends this read too.
        if (generation != m_generation) return;
    }
}

void LobbyClient::onDisconnected() {
    if (m_state != Disconnected) {
        if (m_error.isEmpty()) setError(tr("The server closed the connection."));
        m_state = Disconnected;
    }
    emit stateChanged();
}

void LobbyClient::onSocketError(QAbstractSocket::SocketError) {
    // Qt reports a lost connection as an error first, while the socket still counts as connected, and
    // the disconnect notice that follows would then find the client already disconnected: a server's
    // close, a time-out or an unreachable route alike end the session, and the player is told the
    // server closed the connection rather than shown nothing.
    if (m_state != Connecting) {
        onDisconnected();
        return;
    }
    setError(tr("Could not connect: %1").arg(m_socket.errorString()));
    m_state = Disconnected;
    emit stateChanged();
}

void LobbyClient::handleMessage(const QJsonObject& message) {
    // A field of the wrong type reads as missing: QJsonValue's typed readers give "", 0, [] or {}.
    const QString op = message.value(QStringLiteral("op")).toString();
    if (op == QLatin1String("welcome")) {
        m_playerId = message.value(QStringLiteral("player_id")).toInt();
        m_motd = message.value(QStringLiteral("motd")).toString();
        m_token = message.value(QStringLiteral("token")).toString();
        m_vaddr = message.value(QStringLiteral("vaddr")).toString();
        m_udpPort = message.value(QStringLiteral("udp_port")).toInt();
        setState(Connected);
        m_pingTimer.start();
        m_listTimer.start();
        refresh();
    } else if (op == QLatin1String("lobbies")) {
        // Only the objects: a server's stray number or null would reach the lobby cards, which read fields
        // of every element.
        m_lobbies.clear();
        for (const QJsonValue& lobby : message.value(QStringLiteral("lobbies")).toArray())
            if (lobby.isObject()) m_lobbies.append(lobby.toObject().toVariantMap());
        emit lobbiesChanged();
    } else if (op == QLatin1String("joined") || op == QLatin1String("lobby_update")) {
        const QJsonObject lobby = message.value(QStringLiteral("lobby")).toObject();
        m_currentLobby = lobby.toVariantMap();
        // The member cards are made from this list: only its objects are kept. A number there is taken
        // as a count by the interface's list, and a server's huge one froze the launcher making cards.
        if (lobby.contains(QStringLiteral("members"))) {
            QVariantList members;
            for (const QJsonValue& member : lobby.value(QStringLiteral("members")).toArray())
                if (member.isObject()) members.append(member.toObject().toVariantMap());
            m_currentLobby.insert(QStringLiteral("members"), members);
        }
        setError(QString());
        emit currentLobbyChanged();
    } else if (op == QLatin1String("left")) {
        m_currentLobby.clear();
        emit currentLobbyChanged();
        refresh();
    } else if (op == QLatin1String("lobby_closed")) {
        m_currentLobby.clear();
        emit currentLobbyChanged();
        setError(tr("The lobby closed: %1.").arg(message.value(QStringLiteral("reason")).toString()));
        refresh();
    } else if (op == QLatin1String("error")) {
        setError(message.value(QStringLiteral("message")).toString());
        if (m_state == Connecting) disconnectFromServer();
    }
}
