import QtQuick
import ZR4Launcher

// Not built yet: a page that says so.
Placeholder {
    name: qsTr("Graphics")
}
