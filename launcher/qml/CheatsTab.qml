import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// The cheats table of settings.toml: a master switch, the cheats and the memory codes.
ScrollView {
    id: tab
    clip: true
    contentWidth: availableWidth

    ColumnLayout {
        width: tab.availableWidth - 24
        x: 12
        spacing: 10

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: notice.implicitHeight + 20
            radius: Theme.radius
            color: "#33e0a020"
            border.color: Theme.accent
            Text {
                id: notice
                anchors.fill: parent
                anchors.margins: 10
                text: qsTr("Local play only. Cheats work in single-player and split-screen, and switch off automatically in online matches.")
                textFormat: Text.PlainText
                color: Theme.text
                wrapMode: Text.Wrap
            }
        }
        SettingSwitch {
            id: master
            objectName: "cheatsEnabled"
            section: "cheats"; key: "enabled"; label: qsTr("Enable cheats")
            hint: qsTr("Master switch for everything on this page.")
        }
        // Greyed while off, but every value below stays as stored.
        ColumnLayout {
            objectName: "cheatsGroup"
            Layout.fillWidth: true
            spacing: 10
            enabled: master.checked
            opacity: master.checked ? 1 : 0.45

            SectionTitle { text: qsTr("Player") }
            SettingSwitch { section: "cheats"; key: "god_mode"; label: qsTr("God mode") }
            SettingSwitch { section: "cheats"; key: "infinite_ammo"; label: qsTr("Infinite ammo") }
            SettingSwitch { section: "cheats"; key: "all_weapons"; label: qsTr("All weapons") }
            SettingSwitch { section: "cheats"; key: "infinite_adrenaline"; label: qsTr("Infinite adrenaline") }
            SettingSwitch { section: "cheats"; key: "infinite_shield"; label: qsTr("Infinite shield") }
            SettingSwitch { section: "cheats"; key: "one_hit_kills"; label: qsTr("One-hit kills") }
            SettingSwitch { section: "cheats"; key: "ghost"; label: qsTr("Ghost (no-clip)") }
            SettingSlider {
                section: "cheats"; key: "jump_height"; label: qsTr("Jump height")
                from: 100; to: 500; stepSize: 10; suffix: "%"; defaultValue: 100
            }
            SettingSlider {
                section: "cheats"; key: "game_speed"; label: qsTr("Game speed")
                from: 25; to: 300; stepSize: 5; suffix: "%"; defaultValue: 100
            }
            SectionTitle { text: qsTr("Match") }
            SettingSwitch { section: "cheats"; key: "kill_all_bots_key"; label: qsTr("Kill all bots hotkey (F9)") }
            SettingSwitch { section: "cheats"; key: "spawn_pickups_key"; label: qsTr("Spawn pickups hotkey (F10)") }
            SectionTitle { text: qsTr("Unlocks") }
            SettingSwitch {
                section: "cheats"; key: "unlock_all"
                label: qsTr("Unlock all characters, arenas, ladder, cinematics and extras")
                hint: qsTr("Your save is backed up before anything is changed.")
            }
            SectionTitle { text: qsTr("Codes") }
            Text {
                Layout.fillWidth: true
                text: qsTr("Xbox-format memory codes, one per line (write, conditional and repeat codes). Start a line with # to turn it off. Console and emulator codes work as-is.")
                textFormat: Text.PlainText
                color: Theme.textDim
                wrapMode: Text.Wrap
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: 180
                TextArea {
                    id: codes
                    objectName: "cheatCodes"
                    font.family: "monospace"
                    wrapMode: TextEdit.NoWrap
                    textFormat: TextEdit.PlainText
                    color: Theme.text
                    placeholderText: "# Example\n00012345 0000270F"
                    background: Rectangle { color: "#40000000"; radius: 6; border.color: Theme.panelBorder }
                    // The area rewrites some characters of what it is given (a carriage return, a no-break
                    // space, a line separator): codes the player has not touched go back as they were stored.
                    property string storedCodes: ""
                    property string filledText: ""
                    Component.onCompleted: {
                        storedCodes = String(settings.get("cheats", "codes", ""))
                        text = storedCodes
                        filledText = text
                    }
                    // A burst of typing is stored once, after its last keystroke.
                    onTextChanged: saveTimer.restart()
                }
            }
        }
        Item { implicitHeight: 16 }
    }
    Timer {
        id: saveTimer
        objectName: "cheatCodesTimer"
        interval: 500
        onTriggered: settings.set("cheats", "codes", codes.text === codes.filledText ? codes.storedCodes : codes.text)
    }
}
