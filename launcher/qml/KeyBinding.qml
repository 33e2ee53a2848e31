import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// One rebindable input of controls.keyboard: click the button, then press a key, click a mouse button
// or turn the wheel.
RowLayout {
    id: row
    property string input
    property string label
    property string defaultBinding: ""
    property bool listening: false
    property string binding: ""

    Layout.fillWidth: true
    spacing: 12

    function reload() { binding = String(settings.get("controls.keyboard", input, defaultBinding)) }
    function store(name) {
        binding = name
        settings.set("controls.keyboard", input, name)
        listening = false
    }
    function sdlName(event) { return KeyNames.sdlName(event.key, event.modifiers, event.text) }

    Component.onCompleted: reload()

    Text {
        Layout.fillWidth: true
        text: row.label
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: Theme.text
    }
    Button {
        id: bindButton
        objectName: "bindingButton"
        Layout.preferredWidth: 300
        focusPolicy: Qt.StrongFocus
        text: row.listening ? qsTr("Press a key or mouse button…")
                            : (row.binding !== "" ? row.binding : qsTr("Unbound"))
        contentItem: Text {
            text: bindButton.text
            textFormat: Text.PlainText
            color: row.listening ? "#101010" : Theme.text
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle { radius: 4; color: row.listening ? Theme.accent : "#262c38" }
        onClicked: {
            row.listening = true
            forceActiveFocus()
        }
        onActiveFocusChanged: if (!activeFocus) row.listening = false
        // Every key is taken while listening, so Escape, Tab, Space and Enter bind like any other.
        Keys.onPressed: function(event) {
            if (!row.listening)
                return
            event.accepted = true
            var name = row.sdlName(event)
            if (name !== "")
                row.store(name)
        }
        Keys.onReleased: function(event) { if (row.listening) event.accepted = true }
        Keys.onShortcutOverride: function(event) { if (row.listening) event.accepted = true }

        MouseArea {
            objectName: "bindingCapture"
            anchors.fill: parent
            enabled: row.listening
            acceptedButtons: Qt.AllButtons
            onPressed: function(mouse) {
                var names = {}
                names[Qt.LeftButton] = "Mouse Left"
                names[Qt.RightButton] = "Mouse Right"
                names[Qt.MiddleButton] = "Mouse Middle"
                names[Qt.BackButton] = "Mouse X1"
                names[Qt.ForwardButton] = "Mouse X2"
                var name = names[mouse.button]
                if (name !== undefined)
                    row.store(name)
            }
            onWheel: function(wheel) { row.store(wheel.angleDelta.y > 0 ? "Wheel Up" : "Wheel Down") }
        }
    }
    ToolButton {
        objectName: "unbindButton"
        text: "✕"
        ToolTip.visible: hovered
        ToolTip.text: qsTr("Unbind")
        onClicked: row.store("")
    }
}
