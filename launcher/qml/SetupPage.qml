import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import ZR4Launcher

// Until a supported disc is saved: pick a disc, see what it is, continue with it.
// Titles and errors come from the disc and are shown as plain text.
Item {
    id: page
    property Item blurSource: null
    property var identity: ({})
    property bool busy: false
    property string chosenPath: ""
    property string missingPath: ""
    readonly property bool hasResult: identity !== undefined && identity !== null && identity.ok !== undefined
    readonly property bool supported: hasResult && identity.ok === true && identity.supported === true
    readonly property string headline: busy ? qsTr("Checking disc…")
        : !hasResult ? qsTr("No disc selected")
        : identity.ok !== true ? qsTr("Could not read this disc")
        : ((identity.title ? identity.title : qsTr("Unknown title")) + " — "
           + (identity.supported === true ? qsTr("supported") : qsTr("not supported")))
    readonly property string detailsText: identity && identity.ok === true
        ? fillIn(qsTr("Title ID %1 · Version %2 · Source %3"),
                 [identity.title_id ? identity.title_id : "?",
                  identity.profile ? identity.profile : qsTr("unknown"),
                  identity.source ? identity.source : "?"])
        : (identity && identity.error ? identity.error : "")
    // All placeholders filled in one pass: arg() after arg() would take a "%2" or "%3" that a profile
    // name brought in for the place of the next value.
    function fillIn(text, values) {
        return text.replace(/%([1-9])/g, function(all, n) { return n <= values.length ? String(values[n - 1]) : all })
    }
    signal pathChosen(string path)
    signal continueClicked()

    Panel {
        id: panel
        blurSource: page.blurSource
        anchors.centerIn: parent
        width: Math.min(page.width - 64, 640)
        height: column.implicitHeight + 64

        ColumnLayout {
            id: column
            anchors.fill: parent
            anchors.margins: 32
            spacing: 18

            Text {
                text: qsTr("ZR4 Native Launcher")
                color: Theme.text
                font.pixelSize: 32
                font.bold: true
            }
            Text {
                objectName: "setupInstruction"
                Layout.fillWidth: true
                text: page.missingPath !== ""
                      ? qsTr("Your disc image isn't at its saved place any more (moved or renamed?), and no copy turned up nearby. Select it again:")
                      : qsTr("Type or paste the path to your own ZR4 disc image, or browse for it. An extracted disc folder works too.")
                color: page.missingPath !== "" ? Theme.bad : Theme.textDim
                font.pixelSize: 16
                wrapMode: Text.WordWrap
            }
            DiscPicker {
                objectName: "setupDiscPicker"
                Layout.fillWidth: true
                path: page.chosenPath
                busy: page.busy
                onChosen: function(p) { page.pathChosen(p) }
            }
            Rectangle {
                objectName: "setupStatusCard"
                Layout.fillWidth: true
                implicitHeight: statusColumn.implicitHeight + 28
                radius: 8
                color: "#40000000"
                border.width: 1
                border.color: page.supported ? Theme.good : page.hasResult ? Theme.bad : Theme.panelBorder
                Behavior on border.color { ColorAnimation { duration: Theme.animMs } }

                ColumnLayout {
                    id: statusColumn
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.top: parent.top
                    anchors.margins: 14
                    spacing: 4
                    Text {
                        objectName: "setupHeadline"
                        Layout.fillWidth: true
                        text: page.headline
                        textFormat: Text.PlainText
                        font.pixelSize: 20
                        font.bold: true
                        wrapMode: Text.WordWrap
                        color: page.supported ? Theme.good : (page.hasResult && !page.busy) ? Theme.bad : Theme.text
                    }
                    Text {
                        objectName: "setupDetails"
                        Layout.fillWidth: true
                        visible: !page.busy && page.hasResult
                        text: page.detailsText
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: Theme.textDim
                        wrapMode: Text.WrapAnywhere
                    }
                    Text {
                        objectName: "setupPath"
                        Layout.fillWidth: true
                        visible: page.chosenPath !== ""
                        text: page.chosenPath
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: Theme.textDim
                        elide: Text.ElideMiddle
                    }
                }
            }
            Button {
                id: continueButton
                objectName: "continueButton"
                Layout.alignment: Qt.AlignRight
                text: qsTr("Continue")
                enabled: page.supported && !page.busy
                onClicked: page.continueClicked()
                contentItem: Text {
                    text: continueButton.text
                    font.pixelSize: 15
                    font.bold: true
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: continueButton.enabled ? "#101010" : Theme.textDim
                }
                background: Rectangle {
                    implicitWidth: 120
                    implicitHeight: 38
                    radius: 6
                    color: continueButton.enabled ? Theme.accent : "#33ffffff"
                }
            }
        }
    }
}
