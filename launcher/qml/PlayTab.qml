import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// The main road: build the game from the player's disc, then play it. Everything shown follows the
// builder, the game runner, the lobby and the settings; the tab keeps no state of its own.
Item {
    id: tab
    property string name
    property string logo: ""
    property string discPath: ""
    property string discNotice: ""
    property string discError: ""
    property bool discBusy: false
    signal discChosen(string path)

    readonly property bool hasError: builder.error !== "" || game.error !== ""
    readonly property bool showBuildError: builder.error !== ""
    readonly property bool errorBoxShown: hasError && !builder.building
    readonly property string statusMessage: builder.status !== "" ? builder.status : game.status
    readonly property string stepText: stepTextAt(builder.stage, builder.stageCount)
    readonly property string percentText: percentOf(builder.progress)
    function percentOf(progress) { return Math.floor(progress * 100) + "%" }
    readonly property string playLabel: game.running ? qsTr("Running…")
        : (lobby.currentLobby && lobby.currentLobby.id !== undefined) ? qsTr("Play online") : qsTr("Play")

    function clockText(s) {
        var h = Math.floor(s / 3600)
        var m = Math.floor(s / 60) % 60
        var sec = s % 60
        var ss = (sec < 10 ? "0" : "") + sec
        if (h > 0)
            return h + ":" + (m < 10 ? "0" : "") + m + ":" + ss
        return m + ":" + ss
    }
    function timeLeftText(s) {
        if (s < 0)
            return qsTr("estimating time left…")
        if (s < 60)
            return qsTr("about %1 s left").arg(Math.max(1, s))
        return qsTr("about %1 min left").arg(Math.floor(s / 60 + 0.5))
    }
    function stepTextAt(stage, count) {
        return qsTr("Step %1 of %2 · %3").arg(Math.max(1, stage)).arg(count).arg(stageName(stage))
    }
    function stageName(stage) {
        if (stage <= 1)
            return qsTr("Recompiling the disc's program")
        if (stage === 2)
            return qsTr("Compiling the game")
        return qsTr("Linking the game")
    }
    function stepLabel(i, stage) {
        var names = [qsTr("Recompile"), qsTr("Compile"), qsTr("Link")]
        return (i + 1 < stage ? "✓ " : "") + names[i] + (i < 2 ? "  ›" : "")
    }
    function stepColor(i, stage) {
        if (i + 1 === stage)
            return Theme.accent
        if (i + 1 < stage)
            return Theme.good
        return Theme.textDim
    }
    // On exactly when the Graphics tab's switch shows it on: a hand-edited "false" or 1 would otherwise turn
    // into true on its way to the runner while the switch shows off.
    function mangohud() {
        return settings.get("display", "mangohud", false) === true
    }
    function play() {
        game.play(settings.isoPath, mangohud(), lobby.session())
    }
    function dismissError() {
        if (showBuildError)
            builder.clearError()
        else
            game.clearError()
    }

    // The stage area: everything about building and playing, centred above the disc area.
    Item {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: discArea.top
        anchors.bottomMargin: 8

        Column {
            id: stage
            anchors.centerIn: parent
            width: parent.width
            spacing: 12

            Image {
                objectName: "playLogo"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: tab.logo !== "" && !(tab.errorBoxShown && errorBox.expanded && errorBox.details !== "")
                source: tab.logo
                height: visible ? ((tab.hasError || builder.building) ? 160 : 260) : 0
                fillMode: Image.PreserveAspectFit
                sourceSize.height: 520
                smooth: true
                mipmap: true
            }
            Text {
                objectName: "playTitle"
                anchors.horizontalCenter: parent.horizontalCenter
                text: tab.name
                textFormat: Text.PlainText
                font.pixelSize: 28
                color: Theme.text
            }
            Text {
                objectName: "buildNotice"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: builder.needed && !builder.building
                width: Math.min(implicitWidth, tab.width - 32)
                text: qsTr("The game is built from your disc image on this computer first. It takes a few minutes, once (and again after an update).")
                font.pixelSize: 14
                color: Theme.textDim
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            AccentButton {
                objectName: "playButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: !builder.needed && !builder.building
                width: 200
                height: 48
                text: tab.playLabel
                enabled: !game.running
                onClicked: tab.play()
            }
            AccentButton {
                objectName: "buildButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: builder.needed && !builder.building
                width: 200
                height: 48
                text: qsTr("Build the game")
                enabled: !game.running
                onClicked: builder.build(settings.isoPath)
            }
            Rectangle {
                objectName: "buildPanel"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: builder.building
                width: Math.min(480, tab.width - 32)
                height: buildColumn.implicitHeight + 28
                radius: Theme.radius
                color: Theme.panel
                border.width: 1
                border.color: Theme.panelBorder

                ColumnLayout {
                    id: buildColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 8

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Text {
                            objectName: "buildStep"
                            Layout.fillWidth: true
                            text: tab.stepText
                            font.pixelSize: 14
                            color: Theme.text
                            elide: Text.ElideRight
                        }
                        Text {
                            objectName: "buildPercent"
                            text: tab.percentText
                            font.pixelSize: 14
                            font.bold: true
                            color: Theme.accent
                        }
                    }
                    ProgressBar {
                        id: bar
                        objectName: "buildProgress"
                        Layout.fillWidth: true
                        value: builder.progress
                        background: Rectangle {
                            implicitHeight: 10
                            radius: 5
                            color: Theme.panelBorder
                        }
                        contentItem: Item {
                            implicitHeight: 10
                            Rectangle {
                                height: parent.height
                                radius: 5
                                color: Theme.accent
                                width: bar.visualPosition * parent.width
                                Behavior on width { NumberAnimation { duration: 240; easing.type: Easing.OutCubic } }
                            }
                        }
                    }
                    Row {
                        objectName: "buildSteps"
                        spacing: 6
                        Repeater {
                            model: 3
                            Text {
                                required property int index
                                objectName: "buildStepMark" + index
                                text: tab.stepLabel(index, builder.stage)
                                color: tab.stepColor(index, builder.stage)
                                font.pixelSize: 12
                            }
                        }
                    }
                    Text {
                        objectName: "buildDetail"
                        Layout.fillWidth: true
                        text: builder.detail
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.textDim
                        wrapMode: Text.Wrap
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        Text {
                            objectName: "buildTime"
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignVCenter
                            text: qsTr("Elapsed %1 · %2").arg(tab.clockText(builder.elapsed)).arg(tab.timeLeftText(builder.remaining))
                            font.pixelSize: 12
                            color: Theme.textDim
                        }
                        Button {
                            objectName: "cancelBuildButton"
                            text: qsTr("Cancel")
                            onClicked: builder.cancel()
                        }
                    }
                }
            }
            Text {
                objectName: "playStatus"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: !builder.building && tab.statusMessage !== ""
                width: Math.min(implicitWidth, tab.width - 32)
                text: tab.statusMessage
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: Theme.textDim
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            ErrorBox {
                id: errorBox
                objectName: "errorBox"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: tab.errorBoxShown
                width: Math.min(560, tab.width - 32)
                title: tab.showBuildError ? qsTr("Building the game didn't finish") : qsTr("The game ran into a problem")
                message: tab.showBuildError ? builder.error : game.error
                details: tab.showBuildError ? builder.errorDetails : game.errorDetails
                logPath: tab.showBuildError ? (builder.errorDetails !== "" ? builder.logPath : "") : game.logPath
                onDismissed: tab.dismissError()
            }
        }
    }

    // The disc area: which disc the game plays from, and a picker for another.
    ColumnLayout {
        id: discArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        spacing: 6
        Text {
            text: qsTr("Disc image")
            font.pixelSize: 13
            color: Theme.textDim
        }
        DiscPicker {
            objectName: "playDiscPicker"
            Layout.fillWidth: true
            path: tab.discPath
            busy: tab.discBusy || game.running || builder.building
            onChosen: function(p) { tab.discChosen(p) }
        }
        Text {
            objectName: "discStatus"
            Layout.fillWidth: true
            readonly property string message: tab.discBusy ? qsTr("Checking disc…")
                : tab.discError !== "" ? tab.discError : tab.discNotice
            visible: message !== ""
            text: message
            textFormat: Text.PlainText
            font.pixelSize: 13
            wrapMode: Text.Wrap
            color: (tab.discError !== "" && !tab.discBusy) ? Theme.bad : tab.discBusy ? Theme.textDim : Theme.good
        }
    }
}
