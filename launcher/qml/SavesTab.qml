import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// The game's saves on the emulated hard disk, newest first: back them up, open their folder, delete one.
Item {
    id: tab
    property var saves: saveManager.saves()
    property string statusText: ""
    property color statusColor: Theme.text
    property var target: null

    function refresh() { saves = saveManager.saves() }
    function sizeText(b) {
        if (b < 1024)
            return b + " B"
        if (b < 1048576)
            return (b / 1024).toFixed(1) + " KB"
        return (b / 1048576).toFixed(1) + " MB"
    }
    function backUp() {
        var folder = saveManager.backupAll()
        if (folder !== "") {
            statusText = qsTr("Backed up to %1").arg(folder)
            statusColor = Theme.good
        } else {
            statusText = qsTr("Backup failed.")
            statusColor = Theme.bad
        }
    }
    function askDelete(save) {
        target = save
        confirm.open()
    }
    function deleteTarget() {
        var name = target.name
        if (saveManager.remove(target.path)) {
            statusText = qsTr("Deleted “%1”.").arg(name)
            statusColor = Theme.good
        } else {
            statusText = qsTr("Could not delete “%1”.").arg(name)
            statusColor = Theme.bad
        }
        refresh()
    }

    onVisibleChanged: if (visible) refresh()
    Connections {
        target: saveManager
        function onChanged() { tab.refresh() }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 4
        spacing: 10

        RowLayout {
            spacing: 10
            Text {
                objectName: "savesCount"
                Layout.fillWidth: true
                text: tab.saves.length === 1 ? qsTr("1 save") : qsTr("%1 saves").arg(tab.saves.length)
                textFormat: Text.PlainText
                font.pixelSize: 16
                color: Theme.text
            }
            Button { objectName: "savesRefresh"; text: qsTr("Refresh"); onClicked: tab.refresh() }
            Button {
                objectName: "savesBackup"
                text: qsTr("Back up all")
                enabled: tab.saves.length > 0
                onClicked: tab.backUp()
            }
            Button {
                objectName: "savesOpenFolder"
                text: qsTr("Open saves folder")
                // Built from the local path: "#", "%" or a space in it must not change the place opened.
                onClicked: LocalFiles.open(saveManager.savesRoot)
            }
        }
        Text {
            objectName: "savesStatus"
            Layout.fillWidth: true
            visible: tab.statusText !== ""
            text: tab.statusText
            textFormat: Text.PlainText
            color: tab.statusColor
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "savesEmpty"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: tab.saves.length === 0
            text: qsTr("No saves yet. The game's saves will appear here once you have played.")
            textFormat: Text.PlainText
            color: Theme.textDim
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        ListView {
            objectName: "savesList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: tab.saves.length > 0
            clip: true
            spacing: 6
            model: tab.saves
            delegate: Rectangle {
                required property var modelData
                width: ListView.view.width
                height: 56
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
                            objectName: "saveName"
                            Layout.fillWidth: true
                            text: modelData.name
                            textFormat: Text.PlainText
                            font.pixelSize: 15
                            color: Theme.text
                            elide: Text.ElideRight
                            // One line on the card: a name from a save's own file may hold line or paragraph
                            // separators, which would stack lines over the date and out of the card.
                            maximumLineCount: 1
                        }
                        Text {
                            Layout.fillWidth: true
                            text: new Date(modelData.modified).toLocaleString(Qt.locale(), Locale.ShortFormat)
                                  + " · " + tab.sizeText(modelData.bytes)
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: Theme.textDim
                        }
                    }
                    Button {
                        objectName: "saveDelete"
                        text: qsTr("Delete")
                        onClicked: tab.askDelete(modelData)
                    }
                }
            }
        }
    }

    Dialog {
        id: confirm
        objectName: "saveDeleteDialog"
        modal: true
        anchors.centerIn: parent
        title: qsTr("Delete save?")
        standardButtons: Dialog.Yes | Dialog.Cancel
        onAccepted: tab.deleteTarget()
        // A fixed-width box: the dialog sizes itself from it, the text wraps inside.
        Item {
            implicitWidth: 360
            implicitHeight: confirmText.implicitHeight
            Text {
                id: confirmText
                objectName: "saveDeleteText"
                width: 360
                text: tab.target ? qsTr("“%1” will be deleted permanently. Use “Back up all” first if you may want it back.").arg(tab.target.name) : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.text
            }
        }
    }
}
