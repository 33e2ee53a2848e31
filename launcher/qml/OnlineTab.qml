import QtQuick
import ZR4Launcher

// Not built yet: a page that says so. Keeps the disc's executable hash for the lobby's build string.
Placeholder {
    property string xbeSha1: ""
    name: qsTr("Online")
}
