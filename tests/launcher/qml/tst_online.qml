import QtQuick
import QtTest
import ZR4Launcher

// The Online tab on the real lobby client against a fake lobby server on 127.0.0.1.
Item {
    id: root
    width: 1000
    height: 700

    TestCase {
        id: test
        name: "OnlineTab"
        when: windowShown

        function makeTab(type, props) {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/" + type + ".qml")
            verify(c.status === Component.Ready, c.errorString())
            props.width = root.width
            props.height = root.height
            var tab = createTemporaryObject(c, root, props)
            verify(tab !== null)
            waitForItemPolished(tab)
            return tab
        }
        function nextOps(op) {
            for (var waited = 0; waited < 3000; waited += 20) {
                var got = fakeLobby.take()
                for (var i = 0; i < got.length; ++i)
                    if (got[i].op === op)
                        return got[i]
                wait(20)
            }
            fail("the server received no " + op)
        }
        // Connects through the tab's own button; returns the hello the server received.
        function connectTab(tab, motd) {
            fakeLobby.drop()
            findChild(tab, "serverField").text = "  127.0.0.1:" + fakeLobby.port + " "
            findChild(tab, "nameField").text = "Ann"
            findChild(tab, "connectButton").clicked()
            compare(settings.get("online", "server", ""), "127.0.0.1:" + fakeLobby.port)
            var hello = nextOps("hello")
            fakeLobby.send({op: "welcome", player_id: 7, motd: motd, token: "00112233445566ff",
                            vaddr: "10.1.2.3", udp_port: 40000})
            tryCompare(tab, "connected", true)
            nextOps("list")
            return hello
        }
        function cleanup() {
            lobby.disconnectFromServer()
            fakeLobby.drop()
        }

        // A name at the field's limit never keeps half of a surrogate pair: "?" would be stored and sent.
        function test_nameLimitKeepsWholeCharacters_data() {
            var first31 = "abcdefghijklmnopqrstuvwxyz01234"
            return [
                {tag: "stored name cut at the limit", stored: first31 + "\ud83d\ude00", typed: "", name: first31},
                {tag: "emoji typed at the limit", stored: first31, typed: "\ud83d\ude00", name: first31},
                {tag: "emoji that fits", stored: "Zo\u00eb", typed: "\ud83d\ude00", name: "Zo\u00eb\ud83d\ude00"},
            ]
        }
        function test_nameLimitKeepsWholeCharacters(data) {
            settings.set("online", "name", data.stored)
            var tab = makeTab("OnlineTab", {})
            var field = findChild(tab, "nameField")
            mouseClick(field)
            verify(field.activeFocus)
            field.cursorPosition = field.text.length
            if (data.typed !== "")
                testSupport.sendKey(field, 0, Qt.NoModifier, data.typed)
            compare(field.text, data.name)
            mouseClick(findChild(tab, "serverField"))
            compare(settings.get("online", "name", ""), data.name)
        }

        function test_buildString_data() {
            return [
                {tag: "no disc", sha: "", build: "unknown:" + runtimeAbi},
                {tag: "disc", sha: "0123456789abcdef0123456789abcdef01234567",
                 build: "0123456789abcdef0123456789abcdef01234567:" + runtimeAbi},
            ]
        }
        function test_buildString(data) {
            compare(runtimeAbi, testSupport.headerAbi)
            var tab = makeTab("OnlineTab", {xbeSha1: data.sha})
            var hello = connectTab(tab, "")
            compare(hello.build, data.build)
            compare(hello.name, "Ann")
        }

        function test_motdIsPlainText() {
            var tab = makeTab("OnlineTab", {})
            var motd = "<b>Hi</b> <img src=\"http://127.0.0.1:" + fakeLobby.bystanderPort + "/x.png\">"
            connectTab(tab, motd)
            var line = findChild(tab, "onlineMotd")
            verify(line.visible)
            compare(line.text, motd)
            compare(line.textFormat, Text.PlainText)
            fakeLobby.send({op: "error", message: "<img src=\"http://127.0.0.1:" + fakeLobby.bystanderPort + "/e.png\">"})
            tryVerify(function() { return findChild(tab, "onlineError").visible })
            compare(findChild(tab, "onlineError").textFormat, Text.PlainText)
            // Time for any fetch a rendered image would start.
            wait(300)
            compare(fakeLobby.bystanderConnections, 0)
        }

        function test_lobbyBrowserJoinAndCreate() {
            var tab = makeTab("OnlineTab", {})
            connectTab(tab, "")
            verify(findChild(tab, "lobbyBrowser").visible)
            fakeLobby.send({op: "lobbies", lobbies: [
                {id: 1, name: "Open", host: "Bo", players: 2, max_players: 8, locked: false, build_ok: true},
                {id: 2, name: "Locked", host: "Cy", players: 1, max_players: 4, locked: true, build_ok: true},
                {id: 3, name: "Other build", host: "Di", players: 1, max_players: 4, locked: false, build_ok: false},
                {id: 4, name: "Full", host: "Ed %1%2", players: 4, max_players: 4, locked: false, build_ok: true}]})
            var list = findChild(tab, "lobbyList")
            tryVerify(function() { return list.count === 4 && list.itemAtIndex(3) !== null })
            function card(i) { return list.itemAtIndex(i) }
            compare(findChild(card(1), "lobbyName").text, "🔒 Locked")
            compare(findChild(card(2), "lobbyLine").text, "Host Di · 1/4 players · different game build")
            compare(findChild(card(2), "lobbyLine").color, Theme.bad)
            compare(findChild(card(3), "lobbyLine").color, Theme.textDim)
            compare(findChild(card(3), "lobbyLine").text, "Host Ed %1%2 · 4/4 players")  // a name is shown as it is
            var enabled = []
            for (var i = 0; i < 4; ++i)
                enabled.push(findChild(card(i), "joinButton").enabled)
            compare(enabled, [true, true, false, false])

            // An open lobby is joined at once with no password.
            findChild(card(0), "joinButton").clicked()
            var join = nextOps("join")
            compare(join.lobby_id, 1)
            compare(join.password, "")

            // A locked one asks; Cancel keeps the typed password, OK sends it and empties the field.
            findChild(card(1), "joinButton").clicked()
            var dialog = findChild(tab, "joinDialog")
            tryCompare(dialog, "opened", true)
            compare(dialog.title, "Join “Locked”")
            var field = findChild(tab, "joinPasswordField")
            field.text = "s3cret"
            dialog.reject()
            tryCompare(dialog, "opened", false)
            findChild(card(1), "joinButton").clicked()
            tryCompare(dialog, "opened", true)
            compare(field.text, "s3cret")
            dialog.accept()
            join = nextOps("join")
            compare(join.lobby_id, 2)
            compare(join.password, "s3cret")
            compare(field.text, "")

            // Create with an empty lobby name: "<name>'s game".
            findChild(tab, "createLobbyButton").clicked()
            var create = findChild(tab, "createLobbyDialog")
            tryCompare(create, "opened", true)
            findChild(tab, "lobbyPasswordField").text = "pw"
            create.accept()
            var made = nextOps("create")
            compare(made.name, "Ann's game")
            compare(made.max_players, 8)
            compare(made.password, "pw")
        }

        function test_joinedLobbyPlaysOnline() {
            var tab = makeTab("OnlineTab", {})
            connectTab(tab, "")
            fakeLobby.send({op: "joined", lobby: {id: 9, name: "<i>Room</i>", members: [
                {id: 3, name: "Host<br>Guy", host: true}, {id: 7, name: "Ann", host: false}]}})
            tryCompare(tab, "inLobby", true)
            verify(findChild(tab, "currentLobby").visible)
            verify(!findChild(tab, "lobbyBrowser").visible)
            compare(findChild(tab, "currentLobbyName").text, "<i>Room</i>")
            waitForItemPolished(tab)
            var labels = []
            var members = findChild(tab, "members")
            for (var i = 0; i < members.count; ++i)
                labels.push(findChild(members.itemAt(i), "memberLabel").text)
            compare(labels, ["Host<br>Guy  (host)", "Ann  (you)"])

            var play = makeTab("PlayTab", {})
            compare(play.playLabel, "Play online")

            // The runner gets the session as the three online variables.
            testSupport.setEnv("ZR4_RUN", testSupport.fakesDir() + "/fake-runner")
            testSupport.setEnv("FAKE_DIR", testSupport.home)
            testSupport.setEnv("FAKE_RUNNER", "exit:0")
            verify(testSupport.writeFile(testSupport.home + "/disc.iso", "disc"))
            verify(testSupport.writeFile(testSupport.gameLibPath(), "library"))
            verify(game.play(testSupport.home + "/disc.iso", false, lobby.session()), game.error)
            tryVerify(function() { return !game.running && testSupport.exists(testSupport.home + "/runner.env") }, 20000)
            var env = testSupport.readFile(testSupport.home + "/runner.env")
            verify(/^ZR4_NET_SERVER=127\.0\.0\.1:40000$/m.test(env), env)
            verify(/^ZR4_NET_TOKEN=00112233445566ff$/m.test(env), env)
            verify(/^ZR4_NET_VADDR=10\.1\.2\.3$/m.test(env), env)

            findChild(tab, "leaveLobby").clicked()
            nextOps("leave")
        }

        // The member list comes from the server: only its objects become cards. A number there must not
        // become that many cards (a count in the millions froze the launcher), and a null must not break
        // the labels.
        function test_malformedMembers_data() {
            return [
                {tag: "number", members: 3, labels: []},
                {tag: "string", members: "Ann", labels: []},
                {tag: "object", members: {id: 7, name: "Ann"}, labels: []},
                {tag: "mixed elements", members: [null, 5, "Bo", [], {id: 7, name: "Ann", host: true}],
                 labels: ["Ann  (host)  (you)"]},
            ]
        }
        function test_malformedMembers(data) {
            var tab = makeTab("OnlineTab", {})
            connectTab(tab, "")
            fakeLobby.send({op: "joined", lobby: {id: 9, name: "Room", members: data.members}})
            tryCompare(tab, "inLobby", true)
            compare(findChild(tab, "currentLobbyName").text, "Room")
            waitForItemPolished(tab)
            var members = findChild(tab, "members")
            var labels = []
            for (var i = 0; i < members.count; ++i)
                labels.push(findChild(members.itemAt(i), "memberLabel").text)
            compare(labels, data.labels)
        }

        // A lobby's fields come from the server: a missing or wrong-typed one reads as "", 0 or false on the
        // cards, never as "undefined" or "null", and a build_ok or locked that is not true does not count
        // as true (Join stays off for a lobby whose build is not known to match).
        function test_malformedLobbyFields_data() {
            return [
                {tag: "all missing", lobby: {id: 1},
                 name: "", line: "Host  · 0/0 players · different game build", join: false},
                {tag: "nulls", lobby: {id: 2, name: null, host: null, players: null, max_players: 4, locked: null, build_ok: true},
                 name: "", line: "Host  · 0/4 players", join: true},
                {tag: "wrong types", lobby: {id: 3, name: 7, host: true, players: "3", max_players: 4, locked: "yes", build_ok: 1},
                 name: "", line: "Host  · 0/4 players · different game build", join: false},
                {tag: "players missing", lobby: {id: 4, name: "R", host: "Bo", max_players: 4, locked: false, build_ok: true},
                 name: "R", line: "Host Bo · 0/4 players", join: true},
            ]
        }
        function test_malformedLobbyFields(data) {
            var tab = makeTab("OnlineTab", {})
            connectTab(tab, "")
            fakeLobby.send({op: "lobbies", lobbies: [data.lobby]})
            var list = findChild(tab, "lobbyList")
            tryVerify(function() { return list.count === 1 && list.itemAtIndex(0) !== null })
            var card = list.itemAtIndex(0)
            compare(findChild(card, "lobbyName").text, data.name)
            compare(findChild(card, "lobbyLine").text, data.line)
            compare(findChild(card, "joinButton").enabled, data.join)
        }

        function test_malformedCurrentLobbyFields() {
            var tab = makeTab("OnlineTab", {})
            connectTab(tab, "")
            fakeLobby.send({op: "joined", lobby: {id: 9, name: null, members: [
                {id: "7", name: true, host: "no"}, {id: 7, host: false}]}})
            tryCompare(tab, "inLobby", true)
            compare(findChild(tab, "currentLobbyName").text, "")
            waitForItemPolished(tab)
            var members = findChild(tab, "members")
            var labels = []
            for (var i = 0; i < members.count; ++i)
                labels.push(findChild(members.itemAt(i), "memberLabel").text)
            compare(labels, ["", "  (you)"])
        }
    }
}
