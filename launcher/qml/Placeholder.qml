import QtQuick
import ZR4Launcher

Item {
    property string name
    property string logo: ""
    property string subtitle: qsTr("Coming soon")

    Column {
        anchors.centerIn: parent
        spacing: 8
        Image {
            objectName: "placeholderLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: logo !== ""
            source: logo
            height: visible ? 260 : 0
            fillMode: Image.PreserveAspectFit
            sourceSize.height: 520
            smooth: true
            mipmap: true
        }
        Text {
            objectName: "placeholderName"
            anchors.horizontalCenter: parent.horizontalCenter
            text: name
            textFormat: Text.PlainText
            color: Theme.text
            font.pixelSize: 28
        }
        Text {
            objectName: "placeholderSubtitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: subtitle
            textFormat: Text.PlainText
            color: Theme.textDim
            font.pixelSize: 14
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
