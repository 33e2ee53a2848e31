import QtQuick
import QtQuick.Layouts
import ZR4Launcher

ColumnLayout {
    property string text
    Layout.fillWidth: true
    Layout.topMargin: 12
    spacing: 4
    Text {
        text: parent.text
        textFormat: Text.PlainText
        color: Theme.accent
        font.pixelSize: 17
        font.bold: true
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.panelBorder
    }
}
