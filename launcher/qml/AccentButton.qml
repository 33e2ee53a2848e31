import QtQuick
import QtQuick.Controls.Basic
import ZR4Launcher

Button {
    id: control
    implicitWidth: 100
    implicitHeight: 36
    contentItem: Text {
        text: control.text
        textFormat: Text.PlainText
        font.pixelSize: 14
        font.bold: true
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        color: control.enabled ? "#101010" : "#80101010"
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: 100
        implicitHeight: 36
        radius: 4
        color: !control.enabled ? "#806c5520"
             : control.down ? "#c08a18"
             : control.hovered ? "#f0b030" : Theme.accent
    }
}
