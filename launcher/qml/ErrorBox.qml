import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// One failure: its sentence, the end of its log on request, and ways to open, copy or dismiss it.
// Every text here comes from a log or a back end and is shown as plain text.
Rectangle {
    id: root
    property string title: ""
    property string message: ""
    property string details: ""
    property string logPath: ""
    property bool expanded: false
    property bool copied: false
    signal dismissed()

    implicitHeight: content.implicitHeight + 28
    radius: Theme.radius
    color: "#33e5604f"
    border.width: 1
    border.color: Theme.bad

    function report() {
        var text = title + "\n" + message
        if (logPath !== "")
            text += "\nLog: " + logPath
        if (details !== "")
            text += "\n\n" + details
        return text
    }
    function copyReport() {
        clipboardEditor.text = report()
        clipboardEditor.selectAll()
        clipboardEditor.copy()
        copied = true
        copiedTimer.restart()
    }
    function openLog() {
        LocalFiles.open(logPath)
    }

    Timer {
        id: copiedTimer
        interval: 2000
        onTriggered: root.copied = false
    }
    TextEdit {
        id: clipboardEditor
        visible: false
        textFormat: TextEdit.PlainText
    }

    ColumnLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 14
        spacing: 8

        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            Rectangle {
                Layout.alignment: Qt.AlignTop
                implicitWidth: 22
                implicitHeight: 22
                radius: 11
                color: Theme.bad
                Text {
                    anchors.centerIn: parent
                    text: "!"
                    color: Theme.background
                    font.pixelSize: 15
                    font.bold: true
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "errorTitle"
                    Layout.fillWidth: true
                    text: root.title
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: 15
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "errorMessage"
                    Layout.fillWidth: true
                    text: root.message
                    textFormat: Text.PlainText
                    color: Theme.text
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                }
            }
            ToolButton {
                objectName: "errorDismissButton"
                Layout.alignment: Qt.AlignTop
                text: "✕"
                ToolTip.visible: hovered
                ToolTip.text: qsTr("Dismiss")
                onClicked: root.dismissed()
            }
        }

        Rectangle {
            objectName: "errorDetailsArea"
            Layout.fillWidth: true
            visible: root.expanded && root.details !== ""
            Layout.preferredHeight: Math.min(detailsText.implicitHeight + 12, 140)
            radius: 6
            color: "#66000000"
            clip: true
            Flickable {
                id: flick
                anchors.fill: parent
                anchors.margins: 6
                contentWidth: width
                contentHeight: detailsText.implicitHeight
                clip: true
                ScrollBar.vertical: ScrollBar {}
                TextEdit {
                    id: detailsText
                    objectName: "errorDetails"
                    width: flick.width
                    text: root.details
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.WrapAnywhere
                    color: Theme.textDim
                    font.family: "monospace"
                    font.pixelSize: 11
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Button {
                objectName: "errorDetailsButton"
                visible: root.details !== ""
                text: root.expanded ? qsTr("Hide details") : qsTr("Show details")
                onClicked: root.expanded = !root.expanded
            }
            Button {
                objectName: "errorOpenLogButton"
                visible: root.logPath !== ""
                text: qsTr("Open log")
                onClicked: root.openLog()
            }
            Button {
                objectName: "errorCopyButton"
                text: root.copied ? qsTr("Copied") : qsTr("Copy details")
                onClicked: root.copyReport()
            }
            Item { Layout.fillWidth: true }
        }

        Text {
            objectName: "errorLogLine"
            Layout.fillWidth: true
            visible: root.logPath !== ""
            text: qsTr("Log: %1").arg(root.logPath)
            textFormat: Text.PlainText
            color: Theme.textDim
            font.pixelSize: 11
            elide: Text.ElideMiddle
        }
    }
}
