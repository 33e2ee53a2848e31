pragma Singleton
import QtQuick

QtObject {
    readonly property color background: "#0b0d12"
    readonly property color panel: "#cc161a22"
    readonly property color panelBorder: "#26ffffff"
    readonly property color accent: "#e0a020"
    readonly property color text: "#e8ecf2"
    readonly property color textDim: "#9aa3b2"
    readonly property color good: "#5fd08a"
    readonly property color bad: "#e5604f"
    readonly property string fontFamily: "Inter"
    readonly property int animMs: 200
    readonly property int radius: 10
}
