import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// One settings.toml key as a drop-down. Reads at creation and when the options change; writes only
// when the player picks a row, so an untouched key keeps following the reader's default.
RowLayout {
    id: root
    property string section
    property string key
    property string label
    property string hint: ""
    property var options: []
    property var defaultValue
    property var disabledValues: []
    readonly property var value: (options.length > 0 && combo.currentIndex >= 0 && combo.currentIndex < options.length)
                                 ? options[combo.currentIndex].value : defaultValue
    signal edited(var value)

    Layout.fillWidth: true
    spacing: 16

    function indexOf(v) {
        for (var i = 0; i < options.length; ++i)
            if (options[i].value === v)
                return i
        return -1
    }
    function isDisabled(v) {
        for (var i = 0; i < disabledValues.length; ++i)
            if (disabledValues[i] === v)
                return true
        return false
    }
    function reload() {
        var i = indexOf(settings.get(section, key, defaultValue))
        if (i === -1)
            i = indexOf(defaultValue)
        combo.currentIndex = Math.max(i, 0)
    }
    Component.onCompleted: reload()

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
    ComboBox {
        id: combo
        objectName: "settingCombo"
        Layout.preferredWidth: 340
        model: root.options
        textRole: "text"
        // The model follows `options`; a new model resets the index, so the stored value is read again
        // once the combo holds the new rows.
        onModelChanged: root.reload()
        // A greyed row is out of the mouse's reach through its delegate, but the keys (arrows on the
        // closed box, type-ahead, Return in the list) still land on it: those choices go back to what is
        // stored.
        onActivated: function(index) {
            var v = root.options[index].value
            if (root.isDisabled(v)) {
                root.reload()
                return
            }
            root.settings_set(v)
        }
        delegate: ItemDelegate {
            required property var modelData
            required property int index
            width: combo.width
            text: modelData.text
            enabled: !root.isDisabled(modelData.value)
            highlighted: combo.highlightedIndex === index
        }
    }
    function settings_set(v) {
        settings.set(section, key, v)
        edited(v)
    }
}
