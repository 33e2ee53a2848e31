import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// The game's language, field of view and start-up waits, and where the other options live.
ScrollView {
    id: tab
    clip: true
    contentWidth: availableWidth

    ColumnLayout {
        width: tab.availableWidth - 24
        x: 12
        spacing: 10

        SectionTitle { text: qsTr("Language") }
        SettingCombo {
            section: "game"; key: "language"; label: qsTr("Game language")
            defaultValue: "en"
            options: [{text: qsTr("English"), value: "en"}, {text: qsTr("Français"), value: "fr"},
                      {text: qsTr("Deutsch"), value: "de"}, {text: qsTr("Español"), value: "es"},
                      {text: qsTr("Italiano"), value: "it"}]
            hint: qsTr("The game's menus, text and voices, as the console's language setting chose them. Every language here is on the disc. Applies the next time the game starts.")
        }
        SectionTitle { text: qsTr("View") }
        SettingSlider {
            objectName: "fovSlider"
            section: "fov"; key: "horizontal"; label: qsTr("Field of view")
            from: 60; to: 130; stepSize: 1; suffix: "°"; defaultValue: 90
            hint: qsTr("Horizontal, at 4:3; 90° is the game's own. Wider screens see more at the sides on top of this. The sniper scope and other zoomed views keep theirs.")
        }
        SectionTitle { text: qsTr("Startup") }
        SettingSwitch {
            section: "game"; key: "skip_boot_waits"; label: qsTr("Skip startup waits"); defaultValue: true
            hint: qsTr("The startup screens otherwise hold for about 9 seconds with nothing to do.")
        }
        SectionTitle { text: qsTr("In the game's own menus") }
        Text {
            Layout.fillWidth: true
            text: qsTr("Difficulty, the crosshair and its size, invert look and vibration per profile: Options in the game. Goal score, time limit, bots and mutators for a match: Customize when you set the match up. Controller dead zones and response curve: the Controls tab. Blood: the Graphics tab.")
            textFormat: Text.PlainText
            font.pixelSize: 13
            color: Theme.textDim
            wrapMode: Text.Wrap
        }
        Item { implicitHeight: 16 }
    }
}
