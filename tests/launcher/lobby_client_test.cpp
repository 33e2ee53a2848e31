// The lobby client against a scripted fake lobby server on 127.0.0.1 and ::1: addresses, framing,
// the session's events, the timers and random bytes from the server.
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "LobbyClient.h"

namespace {

// One connection at a time; what the client sent is read back as parsed lines.
class FakeServer : public QObject {
public:
    // The server listens on port 0 so the system picks a free port, read back through port(). If
    // listen fails, for example when the host has no IPv6 loopback, listening() reports false and
    // callers skip the test.
    explicit FakeServer(const QHostAddress& address = QHostAddress::LocalHost) {
        m_server.listen(address, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Only the newest connection is kept. Its readyRead appends everything to m_received,
            // which next() later splits into lines.
            m_peer = m_server.nextPendingConnection();
            QObject::connect(m_peer, &QTcpSocket::readyRead, this, [this] { m_received.append(m_peer->readAll()); });
        });
    }
    bool listening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    QTcpSocket* peer() const { return m_peer; }

    // This needs a connected peer, since m_peer is null until the first connection. flush() pushes
    // the bytes out at once, so a write boundary in a test is a real write boundary on the wire.
    void sendRaw(const QByteArray& bytes) {
        m_peer->write(bytes);
        m_peer->flush();
    }
    // Compact JSON plus one line feed is exactly one frame of the newline-delimited protocol the
    // client reads.
    void send(const QVariantMap& message) {
        sendRaw(QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(QJsonDocument::Compact) + '\n');
    }
    // Waits for the next complete line the client sent.
    QVariantMap next(int timeoutMs = 3000) {
        // The loop polls through qWait(5), so the event loop keeps running both this socket's
        // readyRead and the client. On timeout it returns an empty map, and a line that is not a
        // JSON object also reads as empty.
        QElapsedTimer t;
        t.start();
        while (!m_received.contains('\n') && t.elapsed() < timeoutMs) QTest::qWait(5);
        const qsizetype feed = m_received.indexOf('\n');
        if (feed < 0) return {};
        const QByteArray line = m_received.left(feed);
        // The consumed line and its line feed are removed, so each call returns the next line in
        // order.
        m_received.remove(0, feed + 1);
        return QJsonDocument::fromJson(line).object().toVariantMap();
    }
    // Every op sent within the time, in order.
    QStringList opsWithin(int ms) {
        // The whole span is waited out first, then every complete line is drained. next(0) never
        // waits because a line feed is known to be present. A line without an op shows as an empty
        // string.
        QTest::qWait(ms);
        QStringList ops;
        while (m_received.contains('\n')) ops << next(0).value("op").toString();
        return ops;
    }
    // Dropping the buffer means later next() calls see only what the client sends from here on.
    void clearReceived() { m_received.clear(); }

private:
    QTcpServer m_server;
    QTcpSocket* m_peer = nullptr;
    QByteArray m_received;
};

QVariantMap welcome(int udpPort = 40000) {
    return {{"op", "welcome"}, {"player_id", 7}, {"motd", "hi"}, {"token", "00112233445566ff"},
            {"vaddr", "10.1.2.3"}, {"udp_port", udpPort}};
}

// The lobby has id 3, and its single member has id 7, the same as player_id in welcome().
QVariantMap joined() {
    return {{"op", "joined"},
            {"lobby", QVariantMap{{"id", 3}, {"name", "g"}, {"members", QVariantList{QVariantMap{{"id", 7}}}}}}};
}

// Only the variable's presence counts, not its value. It enables the 15-second ping test and
// raises the random rounds from 150 to 3000.
bool slowRun() { return qEnvironmentVariableIsSet("ZR4_LOBBY_SLOW"); }

}  // namespace

// Each slot builds its own FakeServer and LobbyClient, so no connection or buffered bytes carry
// from one test to the next.
class LobbyClientTest : public QObject {
    Q_OBJECT

    // Connects `client` to `server` and answers the hello with a welcome; returns the hello.
    QVariantMap open(LobbyClient& client, FakeServer& server, const QString& address) {
        // The name is padded with spaces; the hello is expected to carry "Ann", so the client
        // trims it. The build text is passed through unchanged.
        client.connectTo(address, "  Ann  ", "abc:5");
        // peer() stays non-null once any connection has arrived. On a reconnect this wait returns
        // at once, and server.next() is what waits for the new hello.
        if (!QTest::qWaitFor([&] { return server.peer() != nullptr; }, 3000)) return {};
        const QVariantMap hello = server.next();
        server.send(welcome());
        (void)QTest::qWaitFor([&] { return client.state() == LobbyClient::Connected; }, 3000);
        // The client asks for the list right after the welcome. Consuming that line keeps later
        // next() calls aligned with the requests each test makes.
        server.next();  // the list that follows the welcome
        return hello;
    }

private slots:
    // The rows expect port 39200 when none is given and surrounding spaces trimmed. A bare address
    // with several colons, such as ::1, is taken whole as the host. Only ports 1 to 65535 written
    // as plain digits are valid.
    void addressTable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("name") << "lobby.example" << true << "lobby.example" << 39200;
        QTest::newRow("name:port") << " lobby.example:4000 " << true << "lobby.example" << 4000;
        QTest::newRow("ipv4:port") << "203.0.113.5:39200" << true << "203.0.113.5" << 39200;
        QTest::newRow("[v6]") << "[::1]" << true << "::1" << 39200;
        QTest::newRow("[v6]:port") << "[::1]:4000" << true << "::1" << 4000;
        QTest::newRow("bare v6") << "::1" << true << "::1" << 39200;
        QTest::newRow("port 65535") << "h:65535" << true << "h" << 65535;
        QTest::newRow("port 0") << "h:0" << false << "" << 0;
        QTest::newRow("port 65536") << "h:65536" << false << "" << 0;
        QTest::newRow("colon only") << "h:" << false << "" << 0;
        QTest::newRow("sign") << "h:+80" << false << "" << 0;
        QTest::newRow("space inside") << "h :80" << false << "" << 0;
        QTest::newRow("after bracket") << "[::1]x" << false << "" << 0;
        QTest::newRow("bracket colon empty") << "[::1]:" << false << "" << 0;
        QTest::newRow("no closing bracket") << "[::1" << false << "" << 0;
        QTest::newRow("empty brackets") << "[]:80" << false << "" << 0;
        QTest::newRow("port alone") << ":80" << false << "" << 0;
        QTest::newRow("empty") << "   " << false << "" << 0;
    }
    void addressTable() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, host);
        QFETCH(int, port);
        QString h;
        quint16 p = 0;
        // Host and port are compared only for valid rows; what an invalid parse leaves in them is
        // not checked.
        QCOMPARE(LobbyClient::parseServerAddress(text, &h, &p), valid);
        if (valid) {
            QCOMPARE(h, host);
            QCOMPARE(int(p), port);
        }
        // connectTo refuses the same texts without connecting.
        if (!valid) {
            // A fresh client is used so that the refusal is seen on a client that has never
            // connected.
            LobbyClient client;
            client.connectTo(text, "Ann", "b");
            QCOMPARE(client.state(), LobbyClient::Disconnected);
            QCOMPARE(client.error(), QString("Enter the server as address:port, for example 203.0.113.5:39200."));
        }
    }

    void blankNameIsRefused() {
        FakeServer server;
        LobbyClient client;
        // The server is listening, so a connect would succeed if one were tried. The 100 ms wait
        // gives one time to arrive, and a null peer shows none was made.
        client.connectTo(QString("127.0.0.1:%1").arg(server.port()), "   ", "b");
        QCOMPARE(client.error(), QString("Enter a player name."));
        QCOMPARE(client.state(), LobbyClient::Disconnected);
        QTest::qWait(100);
        QVERIFY(server.peer() == nullptr);
    }

    void helloWelcomeAndSessionOverBothFamilies_data() {
        QTest::addColumn<bool>("v6");
        QTest::newRow("127.0.0.1") << false;
        QTest::newRow("::1") << true;
    }
    void helloWelcomeAndSessionOverBothFamilies() {
        QFETCH(bool, v6);
        FakeServer server(v6 ? QHostAddress::LocalHostIPv6 : QHostAddress::LocalHost);
        if (!server.listening()) QSKIP("no loopback for this family");
        LobbyClient client;
        QSignalSpy states(&client, &LobbyClient::stateChanged);
        // IPv6 needs brackets here, because a bare ::1 followed by :port would read as one
        // address.
        const QString address = v6 ? QString("[::1]:%1").arg(server.port()) : QString("127.0.0.1:%1").arg(server.port());
        const QVariantMap hello = open(client, server, address);
        QCOMPARE(hello.value("op").toString(), QString("hello"));
        QCOMPARE(hello.value("proto").toInt(), 1);
        QCOMPARE(hello.value("name").toString(), QString("Ann"));
        QCOMPARE(hello.value("build").toString(), QString("abc:5"));
        QCOMPARE(client.state(), LobbyClient::Connected);
        QCOMPARE(client.playerId(), 7);
        QCOMPARE(client.motd(), QString("hi"));
        // At least two changes are expected, such as Connecting and then Connected.
        QVERIFY(states.count() >= 2);
        QVERIFY(client.session().isEmpty());  // no lobby yet
        server.send(joined());
        QTRY_VERIFY(!client.currentLobby().isEmpty());
        const QVariantMap s = client.session();
        // The session host keeps the form of the lobby address, bracketed for IPv6, with the UDP
        // port from the welcome.
        QCOMPARE(s.value("server").toString(), v6 ? QString("[::1]:40000") : QString("127.0.0.1:40000"));
        QCOMPARE(s.value("token").toString(), QString("00112233445566ff"));
        QCOMPARE(s.value("vaddr").toString(), QString("10.1.2.3"));
        client.disconnectFromServer();
        // Disconnecting clears the session along with the lobby.
        QVERIFY(client.session().isEmpty());
    }

    void sessionNeedsTheUdpPort() {
        FakeServer server;
        LobbyClient client;
        client.connectTo(QString("127.0.0.1:%1").arg(server.port()), "Ann", "b");
        QTRY_VERIFY(server.peer() != nullptr);
        server.next();
        // The list request that follows the welcome is never read here, since only the session is
        // checked.
        server.send(welcome(0));
        server.send(joined());
        QTRY_VERIFY(!client.currentLobby().isEmpty());
        QVERIFY(client.session().isEmpty());
    }

    void framing() {
        FakeServer server;
        LobbyClient client;
        QSignalSpy lobbies(&client, &LobbyClient::lobbiesChanged);
        open(client, server, QString("127.0.0.1:%1").arg(server.port()));
        // The counts below start from zero after the setup.
        lobbies.clear();

        // Two messages in one write: each handled once.
        const QByteArray list = "{\"op\":\"lobbies\",\"lobbies\":[{\"id\":1,\"name\":\"a\"}]}";
        // Both lines arrive in one read, and each must fire lobbiesChanged once.
        server.sendRaw(list + "\n" + list + "\n");
        QTRY_COMPARE(lobbies.count(), 2);
        // One message split over flushed writes.
        server.sendRaw(list.left(10));
        // 50 ms is enough for the partial line to have been read; no signal shows that incomplete
        // lines are held back.
        QTest::qWait(50);
        QCOMPARE(lobbies.count(), 2);
        server.sendRaw(list.mid(10) + "\n");
        QTRY_COMPARE(lobbies.count(), 3);
        // Lines that are not objects, unknown or missing ops: skipped, the next line still handled.
        server.sendRaw("[1,2]\n\n42\n{bad json\n{\"op\":\"nonsense\"}\n{\"x\":1}\n" + list + "\n");
        QTRY_COMPARE(lobbies.count(), 4);
        QCOMPARE(client.state(), LobbyClient::Connected);
        QCOMPARE(client.lobbies().size(), 1);
        // A list holding things other than objects keeps only the objects.
        server.sendRaw("{\"op\":\"lobbies\",\"lobbies\":[1,\"x\",null,[2],{\"id\":7,\"name\":\"b\"}]}\n");
        QTRY_COMPARE(lobbies.count(), 5);
        QCOMPARE(client.lobbies().size(), 1);
        QCOMPARE(client.lobbies().at(0).toMap().value("id").toInt(), 7);

        // 65536 bytes without a line feed wait; the 65537th ends the connection.
        server.sendRaw(QByteArray(65536, 'x'));
        QTest::qWait(200);
        QCOMPARE(client.state(), LobbyClient::Connected);
        server.sendRaw("y");
        QTRY_COMPARE(client.state(), LobbyClient::Disconnected);
        QCOMPARE(client.error(), QString("The server sent an invalid message."));
    }

    void overlongCompleteLineInOneWrite() {
        FakeServer server;
        LobbyClient client;
        open(client, server, QString("127.0.0.1:%1").arg(server.port()));
        // The line feed arrives in the same write, yet the line of more than 70000 bytes is still
        // refused. The length limit applies to complete lines too, and the list inside is never
        // applied.
        QByteArray line = "{\"op\":\"lobbies\",\"lobbies\":[],\"pad\":\"";
        line += QByteArray(70000, 'p') + "\"}\n";
        server.sendRaw(line);
        QTRY_COMPARE(client.state(), LobbyClient::Disconnected);
        QCOMPARE(client.error(), QString("The server sent an invalid message."));
        QCOMPARE(client.lobbies().size(), 0);
    }

    void errorBeforeWelcomeEndsTheRead() {
        FakeServer server;
        LobbyClient client;
        QSignalSpy lobbies(&client, &LobbyClient::lobbiesChanged);
        client.connectTo(QString("127.0.0.1:%1").arg(server.port()), "Ann", "b");
        QTRY_VERIFY(server.peer() != nullptr);
        server.next();
        lobbies.clear();
        // The refusal and a list in the same write: the list is never handled.
        server.sendRaw("{\"op\":\"error\",\"message\":\"Wrong build\"}" "\n" "{\"op\":\"lobbies\",\"lobbies\":[{\"id\":1}]}" "\n");
        QTRY_COMPARE(client.error(), QString("Wrong build"));
        QCOMPARE(client.state(), LobbyClient::Disconnected);
        QTest::qWait(100);
        QCOMPARE(client.lobbies().size(), 0);
        // The error text from the later disconnect does not replace the server's message.
        QCOMPARE(client.error(), QString("Wrong build"));  // the disconnect notice adds nothing
    }

    void eventsAfterWelcome() {
        FakeServer server;
        LobbyClient client;
        open(client, server, QString("127.0.0.1:%1").arg(server.port()));
        // An error after the welcome only sets the text.
        server.send({{"op", "error"}, {"message", "Lobby is full"}});
        QTRY_COMPARE(client.error(), QString("Lobby is full"));
        QCOMPARE(client.state(), LobbyClient::Connected);
        // joined and lobby_update clear it.
        server.send(joined());
        QTRY_COMPARE(client.error(), QString());
        QCOMPARE(client.currentLobby().value("id").toInt(), 3);
        server.send({{"op", "error"}, {"message", "x"}});
        QTRY_COMPARE(client.error(), QString("x"));
        server.send({{"op", "lobby_update"}, {"lobby", QVariantMap{{"id", 4}}}});
        QTRY_COMPARE(client.currentLobby().value("id").toInt(), 4);
        QCOMPARE(client.error(), QString());
        // lobby_closed sets its text and asks for the list.
        server.clearReceived();
        server.send({{"op", "lobby_closed"}, {"reason", "the host left"}});
        QTRY_COMPARE(client.error(), QString("The lobby closed: the host left."));
        QVERIFY(client.currentLobby().isEmpty());
        QCOMPARE(server.next().value("op").toString(), QString("list"));
        // left asks for the list too.
        server.send(joined());
        QTRY_VERIFY(!client.currentLobby().isEmpty());
        server.send({{"op", "left"}});
        QTRY_VERIFY(client.currentLobby().isEmpty());
        QCOMPARE(server.next().value("op").toString(), QString("list"));
        // Requests reach the server as the protocol writes them.
        client.createLobby("  Night  ", 4, "pw");
        const QVariantMap create = server.next();
        QCOMPARE(create.value("op").toString(), QString("create"));
        QCOMPARE(create.value("name").toString(), QString("Night"));
        QCOMPARE(create.value("max_players").toInt(), 4);
        QCOMPARE(create.value("password").toString(), QString("pw"));
        client.joinLobby(9, "secret");
        const QVariantMap join = server.next();
        QCOMPARE(join.value("lobby_id").toInt(), 9);
        QCOMPARE(join.value("password").toString(), QString("secret"));
        client.leaveLobby();
        QCOMPARE(server.next().value("op").toString(), QString("leave"));
    }

    void wrongTypedFieldsReadAsMissing() {
        FakeServer server;
        LobbyClient client;
        client.connectTo(QString("127.0.0.1:%1").arg(server.port()), "Ann", "b");
        QTRY_VERIFY(server.peer() != nullptr);
        server.next();
        // Every field has the wrong JSON type. The welcome still connects, but each field reads as
        // absent: player id 0 and an empty motd.
        server.sendRaw("{\"op\":\"welcome\",\"player_id\":\"7\",\"motd\":5,\"token\":[\"a\"],\"vaddr\":{},\"udp_port\":\"40000\"}" "\n");
        QTRY_COMPARE(client.state(), LobbyClient::Connected);
        QCOMPARE(client.playerId(), 0);
        QCOMPARE(client.motd(), QString());
        // A lobbies object instead of an array, a joined array instead of an object, a numeric
        // reason and a null message all change nothing visible.
        server.sendRaw("{\"op\":\"lobbies\",\"lobbies\":{\"a\":1}}" "\n" "{\"op\":\"joined\",\"lobby\":[1]}" "\n"
                       "{\"op\":\"lobby_closed\",\"reason\":3}" "\n" "{\"op\":\"error\",\"message\":null}" "\n");
        QTRY_COMPARE(client.error(), QString());
        QCOMPARE(client.lobbies().size(), 0);
        QVERIFY(client.currentLobby().isEmpty());
        QVERIFY(client.session().isEmpty());
    }

    void serverCloseAndOwnDisconnect() {
        {
            FakeServer server;
            LobbyClient client;
            open(client, server, QString("127.0.0.1:%1").arg(server.port()));
            // Closing the server side must produce the close message.
            server.peer()->close();
            QTRY_COMPARE(client.state(), LobbyClient::Disconnected);
            QCOMPARE(client.error(), QString("The server closed the connection."));
        }
        {
            FakeServer server;
            LobbyClient client;
            open(client, server, QString("127.0.0.1:%1").arg(server.port()));
            // A disconnect the player asks for leaves no error and resets the player id to 0.
            client.disconnectFromServer();
            QTest::qWait(100);
            QCOMPARE(client.state(), LobbyClient::Disconnected);
            QCOMPARE(client.error(), QString());
            QCOMPARE(client.playerId(), 0);
        }
    }

    // The connection dies without a close from the server: here the server stops reading, and the
    // kernel gives up on the unacknowledged data (a user time-out stands in for the long retransmission
    // time-out of a vanished host) with ETIMEDOUT. The player must be told, as for a close.
    void connectionLostWithoutACloseIsReported() {
        FakeServer server;
        LobbyClient client;
        open(client, server, QString("127.0.0.1:%1").arg(server.port()));
        QCOMPARE(client.state(), LobbyClient::Connected);
        int fd = -1;
        // Descriptors 0 to 1023 are scanned for an IPv4 socket whose local port equals the remote
        // port of the server's peer. That socket is the client's own, in this process.
        for (int f = 0; f < 1024 && fd < 0; ++f) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            if (::getsockname(f, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
                ntohs(a.sin_port) == server.peer()->peerPort())
                fd = f;
        }
        QVERIFY(fd >= 0);
        const unsigned timeoutMs = 300;
        // With TCP_USER_TIMEOUT, data left unacknowledged longer than 300 ms makes the kernel drop
        // the connection.
        QCOMPARE(::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs, sizeof timeoutMs), 0);
        // The peer's readyRead handler is detached and its read buffer shrunk to one byte, so the
        // server side stops draining.
        QObject::disconnect(server.peer(), nullptr, &server, nullptr);
        server.peer()->setReadBufferSize(1);
        // Each refresh() sends a list request to fill the connection. The loop yields for 1 ms
        // every 1000 calls so the client can notice the failure, and it stops once the state
        // leaves Connected.
        for (int i = 0; i < 200000 && client.state() == LobbyClient::Connected; ++i) {
            client.refresh();
            if (i % 1000 == 999) QTest::qWait(1);
        }
        // 20 s allows for the kernel's timeout, which can take longer than the 300 ms set.
        QTRY_COMPARE_WITH_TIMEOUT(client.state(), LobbyClient::Disconnected, 20000);
        QCOMPARE(client.error(), QString("The server closed the connection."));
    }

    void refusedConnect() {
        quint16 port;
        {
            // The probe takes a free port and releases it at the closing brace, leaving nothing
            // listening there.
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        LobbyClient client;
        client.connectTo(QString("127.0.0.1:%1").arg(port), "Ann", "b");
        // The connect is asynchronous, so the call returns in Connecting and the refusal comes
        // later.
        QCOMPARE(client.state(), LobbyClient::Connecting);
        QTRY_COMPARE(client.state(), LobbyClient::Disconnected);
        QVERIFY2(client.error().startsWith("Could not connect: "), qPrintable(client.error()));
    }

    void listTimerSilentInALobby() {
        FakeServer server;
        LobbyClient client;
        open(client, server, QString("127.0.0.1:%1").arg(server.port()));
        server.send(joined());
        QTRY_VERIFY(!client.currentLobby().isEmpty());
        // Requests from before joining are dropped, so only those made while in the lobby are
        // checked.
        server.clearReceived();
        QVERIFY(!server.opsWithin(5600).contains("list"));
        server.send({{"op", "left"}});
        QTRY_VERIFY(client.currentLobby().isEmpty());
        QCOMPARE(server.next().value("op").toString(), QString("list"));  // the answer to left
        // With up to 6000 ms allowed, the periodic list request must resume once outside a lobby.
        QCOMPARE(server.next(6000).value("op").toString(), QString("list"));  // the timer again
    }

    void pingEvery15Seconds() {
        if (!slowRun()) QSKIP("slow: set ZR4_LOBBY_SLOW");
        FakeServer server;
        LobbyClient client;
        open(client, server, QString("127.0.0.1:%1").arg(server.port()));
        // The list timer is quiet inside a lobby, so the 15.6 s window should hold exactly one
        // ping.
        server.send(joined());  // keeps the list timer quiet
        QTRY_VERIFY(!client.currentLobby().isEmpty());
        server.clearReceived();
        const QStringList ops = server.opsWithin(15600);
        QCOMPARE(ops, QStringList{"ping"});
    }

    void randomBytesFromTheServer() {
        const int rounds = slowRun() ? 3000 : 150;
        // A fixed seed makes a failing run repeat the same bytes.
        QRandomGenerator rng(20261212);
        FakeServer server;
        LobbyClient client;
        // The pieces mix fragments of real messages, quotes, commas, deep nesting, bytes that are
        // not valid UTF-8 and a number beyond double range.
        const QByteArray pieces[] = {"{\"op\":\"lobbies\",\"lobbies\":[", "{\"op\":\"joined\",\"lobby\":{", "]}", "}",
                                     "\n", "\"", ",", "null", "{\"op\":\"left\"}\n", "\xff\xfe", "[[[[", "1e999"};
        for (int round = 0; round < rounds; ++round) {
            // Some rounds end the connection, for instance by building an overlong line, so the
            // next round reconnects first.
            if (client.state() == LobbyClient::Disconnected) {
                open(client, server, QString("127.0.0.1:%1").arg(server.port()));
                QVERIFY(client.state() == LobbyClient::Connected);
            }
            QByteArray bytes;
            // rng.bounded(1, 40) excludes 40, so each round writes 1 to 39 chunks.
            const int n = int(rng.bounded(1, 40));
            for (int i = 0; i < n; ++i) {
                // One chunk in three is 1 to 63 fully random bytes.
                if (rng.bounded(3) == 0) {
                    QByteArray junk(int(rng.bounded(1, 64)), '\0');
                    for (auto& c : junk) c = char(rng.bounded(256));
                    bytes += junk;
                } else {
                    bytes += pieces[rng.bounded(int(std::size(pieces)))];
                }
            }
            server.sendRaw(bytes);
            // The 1 ms wait lets the client read each write before the next one.
            QTest::qWait(1);
        }
        // Whatever the bytes did, the client still works: a fresh line is handled whole.
        if (client.state() == LobbyClient::Disconnected) open(client, server, QString("127.0.0.1:%1").arg(server.port()));
        // The leading line feed closes any partial line left by the random bytes, so the list is
        // read on a fresh line.
        server.sendRaw("\n" "{\"op\":\"lobbies\",\"lobbies\":[{\"id\":1},{\"id\":2}]}" "\n");
        QTRY_COMPARE(client.lobbies().size(), 2);
    }
};

// QTEST_MAIN provides the application object whose event loop the sockets and timers need, and
// runs each private slot as a test.
QTEST_MAIN(LobbyClientTest)
#include "lobby_client_test.moc"
