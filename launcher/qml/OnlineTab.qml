import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// Lobby server, player name, the server's lobbies and the current lobby. Everything the server sends is
// shown as plain text: a name or message must not render as markup or fetch an image.
Item {
    id: tab
    property string xbeSha1: ""
    readonly property string build: (xbeSha1 !== "" ? xbeSha1 : "unknown") + ":" + runtimeAbi
    readonly property bool connected: lobby.state === LobbyClient.Connected
    readonly property bool inLobby: lobby.currentLobby.id !== undefined

    function storeFields() {
        settings.set("online", "server", serverField.text.trim())
        settings.set("online", "name", nameField.text.trim())
    }
    function connectClicked() {
        if (lobby.state === LobbyClient.Disconnected) {
            storeFields()
            lobby.connectTo(serverField.text, nameField.text, build)
        } else {
            lobby.disconnectFromServer()
        }
    }
    function joinClicked(l) {
        if (flagOf(l.locked)) {
            joinDialog.lobbyId = numberOf(l.id)
            joinDialog.lobbyName = textOf(l.name)
            joinDialog.open()
        } else {
            lobby.joinLobby(numberOf(l.id), "")
        }
    }
    function createAccepted() {
        var name = lobbyNameField.text !== "" ? lobbyNameField.text : qsTr("%1's game").arg(nameField.text)
        lobby.createLobby(name, playersBox.value, passwordField.text)
    }
    // A field's length limit counts UTF-16 units: a cut at the limit can leave half of a surrogate pair (an
    // emoji), which would be stored and sent as "?". Such a half is dropped.
    function dropHalfPairs(field) {
        for (var i = 0; i < field.text.length; ++i) {
            var c = field.text.charCodeAt(i)
            var next = i + 1 < field.text.length ? field.text.charCodeAt(i + 1) : 0
            if (c >= 0xD800 && c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF)
                ++i
            else if (c >= 0xD800 && c <= 0xDFFF) {
                field.remove(i, i + 1)
                --i
            }
        }
    }
    // The server's fields as their types ask: a missing or wrong-typed one reads as "", 0 or false, never as
    // "undefined", "null" or a truthy stand-in.
    function textOf(v) { return typeof v === "string" ? v : "" }
    function numberOf(v) { return typeof v === "number" && Number.isInteger(v) ? v : 0 }
    function flagOf(v) { return v === true }
    function memberText(m) {
        return textOf(m.name) + (flagOf(m.host) ? qsTr("  (host)") : "")
            + (numberOf(m.id) === lobby.playerId ? qsTr("  (you)") : "")
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 4
        spacing: 10

        RowLayout {
            spacing: 10
            TextField {
                id: serverField
                objectName: "serverField"
                Layout.fillWidth: true
                placeholderText: qsTr("Server address, e.g. 203.0.113.5:39200")
                readOnly: lobby.state !== LobbyClient.Disconnected
                Component.onCompleted: text = String(settings.get("online", "server", ""))
                onEditingFinished: settings.set("online", "server", text.trim())
            }
            TextField {
                id: nameField
                objectName: "nameField"
                Layout.preferredWidth: 200
                placeholderText: qsTr("Player name")
                maximumLength: 32
                readOnly: lobby.state !== LobbyClient.Disconnected
                Component.onCompleted: {
                    text = String(settings.get("online", "name", ""))
                    tab.dropHalfPairs(nameField)
                }
                onTextEdited: tab.dropHalfPairs(nameField)
                onEditingFinished: settings.set("online", "name", text.trim())
            }
            AccentButton {
                objectName: "connectButton"
                text: lobby.state === LobbyClient.Disconnected ? qsTr("Connect")
                    : lobby.state === LobbyClient.Connecting ? qsTr("Connecting…") : qsTr("Disconnect")
                onClicked: tab.connectClicked()
            }
        }
        Text {
            objectName: "onlineError"
            Layout.fillWidth: true
            visible: lobby.error !== ""
            text: lobby.error
            textFormat: Text.PlainText
            color: Theme.bad
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "onlineMotd"
            Layout.fillWidth: true
            visible: tab.connected && lobby.motd !== ""
            text: lobby.motd
            textFormat: Text.PlainText
            color: Theme.good
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            text: qsTr("Cheats are switched off in online matches. Everyone in a lobby needs the same game build.")
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: Theme.textDim
            wrapMode: Text.Wrap
        }

        ColumnLayout {
            objectName: "lobbyBrowser"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: tab.connected && !tab.inLobby
            spacing: 8
            RowLayout {
                Text {
                    Layout.fillWidth: true
                    text: qsTr("Lobbies")
                    textFormat: Text.PlainText
                    font.pixelSize: 17
                    font.bold: true
                    color: Theme.accent
                }
                Button { objectName: "lobbiesRefresh"; text: qsTr("Refresh"); onClicked: lobby.refresh() }
                AccentButton {
                    objectName: "createLobbyButton"
                    implicitWidth: 140
                    text: qsTr("Create lobby…")
                    onClicked: createDialog.open()
                }
            }
            Text {
                objectName: "noLobbies"
                visible: lobby.lobbies.length === 0
                text: qsTr("No lobbies yet. Create one and your friends can join it.")
                textFormat: Text.PlainText
                color: Theme.textDim
            }
            ListView {
                objectName: "lobbyList"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                spacing: 6
                model: lobby.lobbies
                delegate: Rectangle {
                    required property var modelData
                    width: ListView.view.width
                    height: 52
                    radius: 6
                    color: "#26ffffff"
                    RowLayout {
                        anchors.fill: parent
                        anchors.margins: 10
                        spacing: 12
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                objectName: "lobbyName"
                                Layout.fillWidth: true
                                text: (tab.flagOf(modelData.locked) ? "🔒 " : "") + tab.textOf(modelData.name)
                                textFormat: Text.PlainText
                                font.pixelSize: 15
                                color: Theme.text
                                elide: Text.ElideRight
                            }
                            Text {
                                objectName: "lobbyLine"
                                Layout.fillWidth: true
                                // The host's name goes in last: each arg() fills the lowest %N left, also one
                                // inside a name filled in before.
                                text: qsTr("Host %3 · %1/%2 players").arg(tab.numberOf(modelData.players))
                                          .arg(tab.numberOf(modelData.max_players)).arg(tab.textOf(modelData.host))
                                      + (tab.flagOf(modelData.build_ok) ? "" : qsTr(" · different game build"))
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: tab.flagOf(modelData.build_ok) ? Theme.textDim : Theme.bad
                                elide: Text.ElideRight
                            }
                        }
                        Button {
                            objectName: "joinButton"
                            text: qsTr("Join")
                            enabled: tab.flagOf(modelData.build_ok)
                                     && tab.numberOf(modelData.players) < tab.numberOf(modelData.max_players)
                            onClicked: tab.joinClicked(modelData)
                        }
                    }
                }
            }
        }

        ColumnLayout {
            objectName: "currentLobby"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: tab.connected && tab.inLobby
            spacing: 8
            RowLayout {
                Text {
                    objectName: "currentLobbyName"
                    Layout.fillWidth: true
                    text: tab.inLobby ? tab.textOf(lobby.currentLobby.name) : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 17
                    font.bold: true
                    color: Theme.accent
                    elide: Text.ElideRight
                }
                Button { objectName: "leaveLobby"; text: qsTr("Leave lobby"); onClicked: lobby.leaveLobby() }
            }
            Repeater {
                objectName: "members"
                model: tab.inLobby ? lobby.currentLobby.members : []
                Rectangle {
                    required property var modelData
                    Layout.fillWidth: true
                    implicitHeight: 40
                    radius: 6
                    color: "#26ffffff"
                    Text {
                        objectName: "memberLabel"
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: tab.memberText(modelData)
                        textFormat: Text.PlainText
                        color: Theme.text
                    }
                }
            }
            Text {
                Layout.fillWidth: true
                text: qsTr("Everyone in this lobby: press Play online on the Play tab. In the game, one player chooses Networked Combat, then Host System Link Game; the others choose Join System Link Game and pick that match. Join while the host waits in the pre-match screen.")
                textFormat: Text.PlainText
                color: Theme.textDim
                wrapMode: Text.Wrap
            }
            Item { Layout.fillHeight: true }
        }

        Text {
            objectName: "onlinePrompt"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !tab.connected
            text: qsTr("Enter a ZR4 lobby server and a player name, then Connect.")
            textFormat: Text.PlainText
            color: Theme.textDim
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
        }
    }

    Dialog {
        id: createDialog
        objectName: "createLobbyDialog"
        modal: true
        anchors.centerIn: parent
        title: qsTr("Create lobby")
        standardButtons: Dialog.Ok | Dialog.Cancel
        onAccepted: tab.createAccepted()
        ColumnLayout {
            spacing: 8
            TextField {
                id: lobbyNameField
                objectName: "lobbyNameField"
                Layout.preferredWidth: 320
                placeholderText: qsTr("Lobby name")
                maximumLength: 40
                onTextEdited: tab.dropHalfPairs(lobbyNameField)
            }
            RowLayout {
                Text { text: qsTr("Players"); textFormat: Text.PlainText; color: Theme.text }
                SpinBox { id: playersBox; objectName: "playersBox"; from: 2; to: 16; stepSize: 1; value: 8 }
            }
            TextField {
                id: passwordField
                objectName: "lobbyPasswordField"
                Layout.preferredWidth: 320
                placeholderText: qsTr("Password (optional)")
                echoMode: TextInput.Password
                maximumLength: 64
                onTextEdited: tab.dropHalfPairs(passwordField)
            }
        }
    }

    Dialog {
        id: joinDialog
        objectName: "joinDialog"
        property int lobbyId: 0
        property string lobbyName: ""
        modal: true
        anchors.centerIn: parent
        title: qsTr("Join “%1”").arg(lobbyName)
        standardButtons: Dialog.Ok | Dialog.Cancel
        // The title holds a name from the server: plain text, never markup.
        header: Label {
            text: joinDialog.title
            textFormat: Text.PlainText
            elide: Label.ElideRight
            font.bold: true
            padding: 12
        }
        onAccepted: {
            lobby.joinLobby(lobbyId, joinPassword.text)
            joinPassword.text = ""
        }
        TextField {
            id: joinPassword
            objectName: "joinPasswordField"
            width: 320
            placeholderText: qsTr("Password")
            echoMode: TextInput.Password
        }
    }
}
