import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// One numeric settings.toml key as a slider; writes at every move the player makes, never on its own.
RowLayout {
    id: root
    property string section
    property string key
    property string label
    property string hint: ""
    property real from: 0
    property real to: 100
    property real stepSize: 1
    property real defaultValue: 0
    property string suffix: ""
    property int decimals: 0
    readonly property alias value: slider.value
    readonly property string valueText: slider.value.toFixed(decimals) + suffix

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
    Slider {
        id: slider
        objectName: "settingSlider"
        Layout.preferredWidth: 270
        from: root.from
        to: root.to
        stepSize: root.stepSize
        snapMode: Slider.SnapAlways
        // The wheel moves by the step times the notches turned, so a touchpad's fractions of a notch land
        // between steps; snapping covers only the handle. A move is put back on its step before it is
        // stored.
        wheelEnabled: true
        Component.onCompleted: value = Number(settings.get(root.section, root.key, root.defaultValue))
        onMoved: {
            if (stepSize > 0) {
                const onStep = Math.min(to, Math.max(from, from + Math.round((value - from) / stepSize) * stepSize))
                if (onStep !== value)
                    value = onStep
            }
            settings.set(root.section, root.key, value)
        }
    }
    Text {
        objectName: "settingSliderValue"
        Layout.preferredWidth: 64
        text: root.valueText
        textFormat: Text.PlainText
        color: Theme.accent
        font.pixelSize: 14
    }
}
