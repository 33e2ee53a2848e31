import QtQuick
import QtTest
import ZR4Launcher

// A picture of every tab for a person to look at, written to $ZR4_SCREENSHOT_DIR (run under Xvfb by
// the launcher.screenshots test). Each must show more than a blank page.
Rectangle {
    id: root
    width: 1100
    height: 760
    color: Theme.background

    TestCase {
        id: test
        name: "TabScreenshots"
        when: windowShown

        function test_tabs_data() {
            return [{tag: "GraphicsTab"}, {tag: "GameplayTab"}, {tag: "ControlsTab"}, {tag: "CheatsTab"},
                    {tag: "SavesTab"}, {tag: "OnlineTab"}]
        }
        function test_tabs(data) {
            var dir = testSupport.environment("ZR4_SCREENSHOT_DIR")
            if (dir === "")
                skip("ZR4_SCREENSHOT_DIR is not set")
            if (data.tag === "SavesTab")
                for (var n of ["Ladder, Gorge", "Tournament 3"])
                    testSupport.writeFile(saveManager.savesRoot + "/" + n.replace(/\W/g, "") + "/SaveMeta.xbx", "Name=" + n + "\n")
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/" + data.tag + ".qml")
            verify(c.status === Component.Ready, c.errorString())
            var tab = createTemporaryObject(c, root, {x: 16, y: 16, width: root.width - 32, height: root.height - 32})
            waitForItemPolished(tab)
            // The switches slide into place after creation.
            wait(600)
            var image = grabImage(root)
            var colours = {}
            for (var y = 20; y < image.height; y += 37)
                for (var x = 20; x < image.width; x += 41)
                    colours[String(image.pixel(x, y))] = true
            verify(Object.keys(colours).length > 2, data.tag + " looks blank")
            var file = dir + "/" + data.tag + ".png"
            image.save(file)
            verify(testSupport.exists(file))
        }
    }
}
