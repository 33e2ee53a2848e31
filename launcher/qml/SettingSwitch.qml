import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// One boolean settings.toml key. Only a stored boolean true shows it on (an integer 1 does not).
RowLayout {
    id: root
    property string section
    property string key
    property string label
    property string hint: ""
    property bool defaultValue: false
    readonly property alias checked: toggle.checked

    Layout.fillWidth: true
    spacing: 16

    ColumnLayout {
        Layout.fillWidth: true
        Layout.minimumWidth: 200
        spacing: 2
        Text {
            Layout.fillWidth: true
            text: root.label
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 14
            wrapMode: Text.Wrap
        }
        Text {
            Layout.fillWidth: true
            visible: root.hint !== ""
            text: root.hint
            textFormat: Text.PlainText
            color: Theme.textDim
            font.pixelSize: 11
            wrapMode: Text.Wrap
        }
    }
    Switch {
        id: toggle
        objectName: "settingSwitch"
        Component.onCompleted: checked = settings.get(root.section, root.key, root.defaultValue) === true
        onToggled: settings.set(root.section, root.key, checked)
    }
}
