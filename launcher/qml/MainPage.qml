import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// The tabbed page shown once a supported disc is saved. Passes the window's disc state to the Play tab.
Item {
    id: page
    property Item blurSource: null
    property string gameTitle: ""
    property string logoSource: ""
    property string xbeSha1: ""
    property string discPath: ""
    property string discNotice: ""
    property string discError: ""
    property bool discBusy: false
    readonly property var tabs: ["Play", "Graphics", "Gameplay", "Controls", "Cheats", "Saves", "Online", "About"]
    signal discChosen(string path)

    Panel {
        blurSource: page.blurSource
        anchors.fill: parent
        anchors.margins: 32

        ColumnLayout {
            anchors.fill: parent
            anchors.margins: 16
            spacing: 12

            TabBar {
                id: bar
                objectName: "tabBar"
                Layout.fillWidth: true
                background: Item {}
                Repeater {
                    model: page.tabs
                    TabButton {
                        id: tab
                        required property string modelData
                        required property int index
                        objectName: "tab" + modelData
                        text: modelData
                        width: implicitWidth
                        contentItem: Text {
                            text: tab.text
                            textFormat: Text.PlainText
                            font.pixelSize: 16
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            color: tab.checked ? Theme.accent : Theme.textDim
                        }
                        background: Item {
                            Rectangle {
                                anchors.left: parent.left
                                anchors.right: parent.right
                                anchors.bottom: parent.bottom
                                height: 2
                                color: tab.checked ? Theme.accent : "transparent"
                            }
                        }
                    }
                }
            }

            StackLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                currentIndex: bar.currentIndex
                PlayTab {
                    objectName: "playTab"
                    name: page.gameTitle !== "" ? page.gameTitle : qsTr("Play")
                    logo: page.logoSource
                    discPath: page.discPath
                    discNotice: page.discNotice
                    discError: page.discError
                    discBusy: page.discBusy
                    onDiscChosen: function(p) { page.discChosen(p) }
                }
                GraphicsTab {}
                GameplayTab {}
                ControlsTab {}
                CheatsTab {}
                SavesTab {}
                OnlineTab { objectName: "onlineTab"; xbeSha1: page.xbeSha1 }
                Placeholder { objectName: "aboutPage"; name: qsTr("About") }
            }
        }
    }
}
