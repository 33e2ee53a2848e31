import QtQuick
import QtTest
import ZR4Launcher

// The Controls tab's key capture with real key, mouse and wheel events, on the real settings file.
Item {
    id: root
    width: 1000
    height: 700

    TestCase {
        id: test
        name: "ControlsTab"
        when: windowShown

        function makeTab() {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/ControlsTab.qml")
            verify(c.status === Component.Ready, c.errorString())
            var tab = createTemporaryObject(c, root, {width: root.width, height: root.height})
            verify(tab !== null)
            waitForItemPolished(tab)
            return tab
        }
        function row(tab, i) { return findChild(tab, "bindingRows").itemAt(i) }
        function listen(tab, i) {
            var r = row(tab, i)
            tab.contentItem.contentY = Math.max(0, r.mapToItem(tab.contentItem.contentItem, 0, 0).y - 100)
            var b = findChild(r, "bindingButton")
            mouseClick(b)
            verify(r.listening)
            verify(b.activeFocus)
            return r
        }

        function test_keyCapture_data() {
            return [
                {tag: "right Shift", key: Qt.Key_Shift, mods: Qt.NoModifier, text: "", name: "Left Shift"},
                {tag: "AltGr", key: Qt.Key_AltGr, mods: Qt.NoModifier, text: "", name: "Right Alt"},
                {tag: "keypad 5", key: Qt.Key_5, mods: Qt.KeypadModifier, text: "5", name: "Keypad 5"},
                {tag: "F13", key: Qt.Key_F13, mods: Qt.NoModifier, text: "", name: "F13"},
                {tag: "Escape binds", key: Qt.Key_Escape, mods: Qt.NoModifier, text: "", name: "Escape"},
                {tag: "Tab binds", key: Qt.Key_Tab, mods: Qt.NoModifier, text: "\t", name: "Tab"},
                {tag: "keypad +", key: Qt.Key_Plus, mods: Qt.KeypadModifier, text: "+", name: "Keypad +"},
                {tag: "keypad .", key: Qt.Key_Period, mods: Qt.KeypadModifier, text: ".", name: "Keypad ."},
                {tag: "keypad Home, Num Lock off", key: Qt.Key_Home, mods: Qt.KeypadModifier, text: "", name: "Home"},
                {tag: "Super", key: Qt.Key_Super_L, mods: Qt.NoModifier, text: "", name: "Left GUI"},
                {tag: "letter", key: Qt.Key_K, mods: Qt.NoModifier, text: "k", name: "K"},
                {tag: "grave", key: Qt.Key_QuoteLeft, mods: Qt.NoModifier, text: "`", name: "`"},
                {tag: "media key: keeps listening", key: Qt.Key_VolumeUp, mods: Qt.NoModifier, text: "", name: null},
                {tag: "shifted digit: keeps listening", key: Qt.Key_Exclam, mods: Qt.ShiftModifier, text: "!", name: null},
            ]
        }
        function test_keyCapture(data) {
            settings.clearSection("controls.keyboard")
            var tab = makeTab()
            var r = listen(tab, 6)
            testSupport.sendKey(r, data.key, data.mods, data.text)
            if (data.name === null) {
                verify(r.listening)
                compare(r.binding, "Space")
                compare(settings.get("controls.keyboard", "button_a", "none"), "none")
            } else {
                verify(!r.listening)
                compare(r.binding, data.name)
                compare(settings.get("controls.keyboard", "button_a", ""), data.name)
            }
        }

        function test_mouseCapture_data() {
            return [
                {tag: "click on the button itself", button: Qt.LeftButton, name: "Mouse Left"},
                {tag: "right", button: Qt.RightButton, name: "Mouse Right"},
                {tag: "back", button: Qt.BackButton, name: "Mouse X1"},
                {tag: "forward", button: Qt.ForwardButton, name: "Mouse X2"},
                {tag: "wheel up", wheel: [0, 120], name: "Wheel Up"},
                {tag: "horizontal wheel", wheel: [120, 0], name: "Wheel Down"},
            ]
        }
        function test_mouseCapture(data) {
            settings.clearSection("controls.keyboard")
            var tab = makeTab()
            var r = listen(tab, 0)
            var b = findChild(r, "bindingButton")
            if (data.wheel)
                mouseWheel(b, b.width / 2, b.height / 2, data.wheel[0], data.wheel[1])
            else
                mouseClick(b, b.width / 2, b.height / 2, data.button)
            verify(!r.listening)
            compare(settings.get("controls.keyboard", "move_forward", ""), data.name)
        }

        // A key held until it repeats is bound once: the row goes idle and stays idle, so a later wheel
        // turn over it (scrolling the page) binds nothing.
        function test_heldKeyBindsOnce_data() {
            return [
                {tag: "Space, one repeat", key: Qt.Key_Space, text: " ", repeats: 1, name: "Space"},
                {tag: "Space, two repeats", key: Qt.Key_Space, text: " ", repeats: 2, name: "Space"},
                {tag: "Space, five repeats", key: Qt.Key_Space, text: " ", repeats: 5, name: "Space"},
                {tag: "letter, three repeats", key: Qt.Key_K, text: "k", repeats: 3, name: "K"},
            ]
        }
        function test_heldKeyBindsOnce(data) {
            settings.clearSection("controls.keyboard")
            var tab = makeTab()
            var r = listen(tab, 6)
            var b = findChild(r, "bindingButton")
            testSupport.holdKey(r, data.key, Qt.NoModifier, data.text, data.repeats)
            verify(!r.listening)
            compare(b.text, data.name)
            mouseWheel(b, b.width / 2, b.height / 2, 0, -120)
            verify(!r.listening)
            compare(r.binding, data.name)
            compare(settings.get("controls.keyboard", "button_a", ""), data.name)
        }

        function test_focusLossEndsWithoutChange() {
            settings.clearSection("controls.keyboard")
            var tab = makeTab()
            var r = listen(tab, 1)
            var other = findChild(row(tab, 2), "bindingButton")
            mouseClick(other)
            verify(!r.listening)
            verify(row(tab, 2).listening)
            compare(settings.get("controls.keyboard", "move_back", "none"), "none")
            // A click on a row's label, which takes no focus itself, ends the capture as well: the next
            // key changes nothing.
            mouseClick(row(tab, 2), 20, row(tab, 2).height / 2)
            verify(!row(tab, 2).listening)
            keyClick(Qt.Key_K)
            compare(settings.get("controls.keyboard", "move_left", "none"), "none")
        }

        // A click anywhere off the binding button ends the capture unchanged, whatever the button and
        // wherever on the tab: in its side margin, or with the right or middle button on a label.
        function test_clickElsewhereEndsCapture_data() {
            return [
                {tag: "left click in the side margin", where: "margin", button: Qt.LeftButton},
                {tag: "right click on a label", where: "label", button: Qt.RightButton},
                {tag: "middle click on a label", where: "label", button: Qt.MiddleButton},
                {tag: "left click on a label", where: "label", button: Qt.LeftButton},
            ]
        }
        function test_clickElsewhereEndsCapture(data) {
            settings.clearSection("controls.keyboard")
            var tab = makeTab()
            var r = listen(tab, 1)
            if (data.where === "margin")
                mouseClick(tab, 4, r.mapToItem(tab, 0, r.height / 2).y, data.button)
            else
                mouseClick(row(tab, 2), 20, row(tab, 2).height / 2, data.button)
            verify(!r.listening)
            keyClick(Qt.Key_K)
            compare(settings.get("controls.keyboard", "move_back", "none"), "none")
            compare(r.binding, "S")
        }

        function test_unbindAndRestore() {
            settings.clearSection("controls.keyboard")
            var tab = makeTab()
            var r = row(tab, 19)
            findChild(r, "unbindButton").clicked()
            compare(r.binding, "")
            compare(findChild(r, "bindingButton").text, "Unbound")
            var r2 = listen(tab, 0)
            keyClick(Qt.Key_Up)
            compare(settings.get("controls.keyboard", "move_forward", ""), "Up")
            findChild(tab, "restoreBindings").clicked()
            verify(!/move_forward|^back =/m.test(testSupport.readFile(testSupport.settingsFile)),
                   testSupport.readFile(testSupport.settingsFile))
            compare(r.binding, "Tab")
            compare(r2.binding, "W")
            var rows = findChild(tab, "bindingRows")
            compare(rows.count, 22)
            for (var i = 0; i < rows.count; ++i)
                compare(rows.itemAt(i).binding, tab.inputs[i].binding)
        }
    }
}
