// The launcher's side of the lobby protocol: one TCP connection to a lobby server, line-framed JSON
// messages, the lobby list and the joined lobby, and the session credentials the game start needs.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>

class QJsonObject;

class LobbyClient : public QObject {
    Q_OBJECT
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString motd READ motd NOTIFY stateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QVariantList lobbies READ lobbies NOTIFY lobbiesChanged)
    Q_PROPERTY(QVariantMap currentLobby READ currentLobby NOTIFY currentLobbyChanged)
    Q_PROPERTY(int playerId READ playerId NOTIFY stateChanged)

public:
    enum State { Disconnected = 0, Connecting = 1, Connected = 2 };
    Q_ENUM(State)

    // The longest line the server may send; a longer one means the server is broken.
    static constexpr qsizetype kMaxLine = 65536;
    static constexpr quint16 kDefaultPort = 39200;

    explicit LobbyClient(QObject* parent = nullptr);
    ~LobbyClient() override;

    State state() const { return m_state; }
    QString motd() const { return m_motd; }
    QString error() const { return m_error; }
    QVariantList lobbies() const { return m_lobbies; }
    QVariantMap currentLobby() const { return m_currentLobby; }
    int playerId() const { return m_playerId; }

    // The three values the game's online play needs ({server, token, vaddr}); empty unless connected,
    // in a lobby, and holding the relay's credentials.
    Q_INVOKABLE QVariantMap session() const;
    Q_INVOKABLE void connectTo(const QString& address, const QString& name, const QString& build);
    Q_INVOKABLE void disconnectFromServer();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void createLobby(const QString& name, int maxPlayers, const QString& password);
    Q_INVOKABLE void joinLobby(int id, const QString& password);
    Q_INVOKABLE void leaveLobby();

    // host:port as the player types it: names, IPv4, "[v6]:port", bare IPv6; the port defaults to 39200.
    static bool parseServerAddress(const QString& text, QString* host, quint16* port);

signals:
    void stateChanged();
    void errorChanged();
    void lobbiesChanged();
    void currentLobbyChanged();

private:
    void setError(const QString& text);
    void setState(State state);
    void send(const QVariantMap& message);
    void onConnected();
    void onReadyRead();
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void handleMessage(const QJsonObject& message);

    QTcpSocket m_socket;
    QTimer m_pingTimer;
    QTimer m_listTimer;
    QByteArray m_buffer;
    State m_state = Disconnected;
    QString m_name;
    QString m_build;
    QString m_motd;
    QString m_error;
    QString m_host;
    QString m_token;
    QString m_vaddr;
    int m_udpPort = 0;
    QVariantList m_lobbies;
    QVariantMap m_currentLobby;
    int m_playerId = 0;
    // Advanced by every disconnect, so a read loop notices that a message ended the connection.
    quint64 m_generation = 0;
};
