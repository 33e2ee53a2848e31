import QtQuick
import QtQuick.Layouts
import ZR4Launcher

// One key binding row of the Controls tab; not editable yet, it shows its label only.
RowLayout {
    property string section
    property string key
    property string label
    Layout.fillWidth: true
    spacing: 16
    Text {
        Layout.fillWidth: true
        text: label
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: 14
    }
}
