import QtQuick
import Qt5Compat.GraphicalEffects
import ZR4Launcher

// A translucent rounded panel that blurs the backdrop behind it and slides in when created.
Item {
    id: root
    property Item blurSource: null
    default property alias content: inner.data
    property real shift: 16

    opacity: 0
    transform: Translate { y: root.shift }
    Component.onCompleted: appear.start()

    ParallelAnimation {
        id: appear
        NumberAnimation { target: root; property: "opacity"; to: 1; duration: Theme.animMs; easing.type: Easing.OutCubic }
        NumberAnimation { target: root; property: "shift"; to: 0; duration: Theme.animMs; easing.type: Easing.OutCubic }
    }

    // The part of the backdrop that lies behind the panel, kept current as the panel moves or slides.
    // mapToItem is not itself watched: the geometry read here makes the binding follow a moved panel
    // (the page centres it, the window resizes) as well as the slide. The place is mapped from the
    // parent, which the slide's Translate does not move, and the shift added once: mapped from the panel
    // itself it would count the Translate too, current or not depending on which binding ran first.
    function behindRect(x, y, w, h, shift, sourceW, sourceH) {
        if (!blurSource || !root.parent)
            return Qt.rect(0, 0, 0, 0)
        var p = root.parent.mapToItem(blurSource, x, y + shift)
        return Qt.rect(p.x, p.y, w, h)
    }

    ShaderEffectSource {
        id: snapshot
        objectName: "panelSnapshot"
        visible: false
        live: true
        sourceItem: root.blurSource
        sourceRect: root.blurSource
                    ? root.behindRect(root.x, root.y, root.width, root.height, root.shift,
                                      root.blurSource.width, root.blurSource.height)
                    : Qt.rect(0, 0, 0, 0)
        width: root.width
        height: root.height
    }

    Item {
        id: blurLayer
        anchors.fill: parent
        visible: root.blurSource !== null
        layer.enabled: visible
        layer.effect: OpacityMask {
            maskSource: Rectangle { width: blurLayer.width; height: blurLayer.height; radius: Theme.radius }
        }
        FastBlur {
            anchors.fill: parent
            source: snapshot
            radius: 40
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: Theme.radius
        color: Theme.panel
        border.width: 1
        border.color: Theme.panelBorder
    }

    Item {
        id: inner
        anchors.fill: parent
    }
}
