// The lobby client's cost of one "lobbies" message, from the bytes arriving on the socket to
// lobbiesChanged, against the 16 ms of one frame of the interface. A fake server on loopback sends it.
// A line may hold at most 64 KiB, so 1000 lobbies fit only with short summaries (id, name, players);
// the largest list of full summaries that fits is measured too.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "LobbyClient.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    QTcpSocket* peer = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&] { peer = server.nextPendingConnection(); });

    auto message_of = [](int count, bool full) {
        QJsonArray lobbies;
        for (int i = 0; i < count; ++i) {
            QJsonObject lobby{{"id", i}, {"name", QString("Lobby %1").arg(i)}, {"players", 3}};
            if (full) {
                lobby.insert("host", "Somebody");
                lobby.insert("max_players", 8);
                lobby.insert("locked", i % 3 == 0);
                lobby.insert("build_ok", true);
            }
            lobbies.append(lobby);
        }
        return QJsonDocument(QJsonObject{{"op", "lobbies"}, {"lobbies", lobbies}}).toJson(QJsonDocument::Compact) + '\n';
    };
    LobbyClient client;
    client.connectTo(QString("127.0.0.1:%1").arg(server.serverPort()), "Bench", "unknown:5");
    while (peer == nullptr) app.processEvents(QEventLoop::WaitForMoreEvents);
    peer->write(R"({"op":"welcome","player_id":1,"token":"0011223344556677","vaddr":"10.0.0.1","udp_port":1})" "\n");
    while (client.state() != LobbyClient::Connected) app.processEvents(QEventLoop::WaitForMoreEvents);

    std::vector<double> ms;
    QElapsedTimer timer;
    QObject::connect(&client, &LobbyClient::lobbiesChanged, [&] { ms.push_back(timer.nsecsElapsed() / 1e6); });
    const struct {
        int count;
        bool full;
    } cases[] = {{1000, false}, {600, true}};
    for (const auto& c : cases) {
        const QByteArray message = message_of(c.count, c.full);
        ms.clear();
        for (int round = 0; round < 50 && client.state() == LobbyClient::Connected; ++round) {
            const size_t before = ms.size();
            timer.start();
            peer->write(message);
            peer->flush();
            while (ms.size() == before && client.state() == LobbyClient::Connected)
                app.processEvents(QEventLoop::WaitForMoreEvents);
        }
        if (ms.empty() || client.state() != LobbyClient::Connected) {
            std::printf("%d lobbies: the client refused the message (%s)\n", c.count, qPrintable(client.error()));
            return 1;
        }
        std::sort(ms.begin(), ms.end());
        std::printf("\"lobbies\" with %d %s summaries (%d bytes): median %.2f ms, worst %.2f ms (one frame: 16 ms)\n",
                    c.count, c.full ? "full" : "short", int(message.size()), ms[ms.size() / 2], ms.back());
    }
    return 0;
}
