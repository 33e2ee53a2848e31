import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// Player 1's device, mouse tuning, the 22 keyboard and mouse bindings and controller tuning.
ScrollView {
    id: tab
    clip: true
    contentWidth: availableWidth

    readonly property var inputs: [
        {input: "move_forward", label: qsTr("Move forward (left stick up)"), binding: "W"},
        {input: "move_back", label: qsTr("Move back (left stick down)"), binding: "S"},
        {input: "move_left", label: qsTr("Strafe left (left stick left)"), binding: "A"},
        {input: "move_right", label: qsTr("Strafe right (left stick right)"), binding: "D"},
        {input: "trigger_right", label: qsTr("Right trigger"), binding: "Mouse Left"},
        {input: "trigger_left", label: qsTr("Left trigger"), binding: "Mouse Right"},
        {input: "button_a", label: qsTr("A button"), binding: "Space"},
        {input: "button_b", label: qsTr("B button"), binding: "Left Ctrl"},
        {input: "button_x", label: qsTr("X button"), binding: "E"},
        {input: "button_y", label: qsTr("Y button"), binding: "Q"},
        {input: "button_black", label: qsTr("Black button"), binding: "R"},
        {input: "button_white", label: qsTr("White button"), binding: "F"},
        {input: "stick_left_click", label: qsTr("Left stick click"), binding: "Left Shift"},
        {input: "stick_right_click", label: qsTr("Right stick click"), binding: "Mouse Middle"},
        {input: "dpad_up", label: qsTr("D-pad up"), binding: "1"},
        {input: "dpad_down", label: qsTr("D-pad down"), binding: "2"},
        {input: "dpad_left", label: qsTr("D-pad left"), binding: "3"},
        {input: "dpad_right", label: qsTr("D-pad right"), binding: "4"},
        {input: "start", label: qsTr("Start"), binding: "Escape"},
        {input: "back", label: qsTr("Back"), binding: "Tab"},
        {input: "weapon_next", label: qsTr("Next weapon"), binding: "Wheel Up"},
        {input: "weapon_prev", label: qsTr("Previous weapon"), binding: "Wheel Down"}
    ]

    // Nothing is written for the defaults: an empty table means them.
    function restoreDefaults() {
        settings.clearSection("controls.keyboard")
        for (var i = 0; i < bindingRows.count; ++i)
            bindingRows.itemAt(i).reload()
    }

    ColumnLayout {
        width: tab.availableWidth - 24
        x: 12
        spacing: 10

        // A click on a label or on empty space ends a binding's capture unchanged, as a click on another
        // control does (that one takes the focus); labels take no focus, so it is ended here. Any mouse
        // button counts, and the tab's side margins around this column are empty space too.
        TapHandler {
            acceptedButtons: Qt.AllButtons
            margin: 12
            onTapped: {
                for (var i = 0; i < bindingRows.count; ++i)
                    bindingRows.itemAt(i).listening = false
            }
        }

        SectionTitle { text: qsTr("Player 1") }
        SettingCombo {
            section: "controls"; key: "player1_device"; label: qsTr("Device")
            defaultValue: "controller1"
            options: [{text: qsTr("Controller 1"), value: "controller1"},
                      {text: qsTr("Keyboard and mouse"), value: "keyboard_mouse"}]
            hint: qsTr("With Controller 1, the keyboard and mouse also control player 1. Split-screen players 2-4 always use controllers.")
        }
        SectionTitle { text: qsTr("Mouse") }
        SettingSlider {
            section: "controls"; key: "sensitivity_x"; label: qsTr("Horizontal sensitivity")
            from: 0.5; to: 40; stepSize: 0.5; decimals: 1; defaultValue: 8
            hint: qsTr("Degrees turned per 100 counts of raw mouse movement.")
        }
        SettingSlider {
            section: "controls"; key: "sensitivity_y"; label: qsTr("Vertical sensitivity")
            from: 0.5; to: 40; stepSize: 0.5; decimals: 1; defaultValue: 8
        }
        SettingSlider {
            section: "controls"; key: "sensitivity_melee"; label: qsTr("Melee sensitivity")
            from: 25; to: 200; stepSize: 1; suffix: "%"; defaultValue: 100
            hint: qsTr("Multiplier while in third-person melee.")
        }
        SettingSwitch { section: "controls"; key: "invert_y"; label: qsTr("Invert vertical look") }
        SettingSwitch {
            section: "controls"; key: "mouse_smoothing"; label: qsTr("Mouse smoothing")
            hint: qsTr("Off gives raw 1:1 aim.")
        }

        SectionTitle { text: qsTr("Keyboard and mouse bindings") }
        Text {
            Layout.fillWidth: true
            text: qsTr("Click a binding, then press a key, click a mouse button or turn the wheel. The mouse always aims.")
            textFormat: Text.PlainText
            color: Theme.textDim
            wrapMode: Text.Wrap
        }
        Repeater {
            id: bindingRows
            objectName: "bindingRows"
            model: tab.inputs
            KeyBinding {
                required property var modelData
                input: modelData.input
                label: modelData.label
                defaultBinding: modelData.binding
            }
        }
        Button {
            objectName: "restoreBindings"
            text: qsTr("Restore default bindings")
            onClicked: tab.restoreDefaults()
        }

        SectionTitle { text: qsTr("Controller") }
        SettingSlider {
            section: "controls"; key: "deadzone_left"; label: qsTr("Left stick dead zone")
            from: 0; to: 50; stepSize: 1; suffix: "%"; defaultValue: 15
        }
        SettingSlider {
            section: "controls"; key: "deadzone_right"; label: qsTr("Right stick dead zone")
            from: 0; to: 50; stepSize: 1; suffix: "%"; defaultValue: 15
        }
        SettingCombo {
            section: "controls"; key: "response_curve"; label: qsTr("Stick response curve")
            defaultValue: "original"
            options: [{text: qsTr("Original"), value: "original"},
                      {text: qsTr("Smooth (finer near the centre)"), value: "smooth"},
                      {text: qsTr("Exponential (finest near the centre)"), value: "exponential"}]
        }
        SettingSwitch { section: "controls"; key: "vibration"; label: qsTr("Vibration"); defaultValue: true }
        Item { implicitHeight: 16 }
    }
}
