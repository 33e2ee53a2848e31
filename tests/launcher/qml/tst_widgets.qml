import QtQuick
import QtTest
import ZR4Launcher

// The setting widgets on a real Settings object and its file.
Item {
    id: root
    width: 900
    height: 400

TestCase {
    id: test
    name: "SettingWidgets"
    when: windowShown

    function fileText() { return testSupport.readFile(testSupport.settingsFile) }

    function make(type, props) {
        var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/" + type + ".qml")
        verify(c.status === Component.Ready, c.errorString())
        if (props.width === undefined)
            props.width = 800
        var o = createTemporaryObject(c, root, props)
        verify(o !== null)
        // Layouts place their children on the next polish; clicks need the final places.
        waitForItemPolished(o)
        return o
    }

    function test_a_creatingWidgetsWritesNothing() {
        // Runs first: no key was ever set, so no file may appear.
        verify(!testSupport.exists(testSupport.settingsFile))
        make("SettingCombo", {section: "graphics", key: "fresh_combo", defaultValue: "b",
                              options: [{text: "A", value: "a"}, {text: "B", value: "b"}]})
        make("SettingSlider", {section: "graphics", key: "fresh_slider", defaultValue: 30})
        make("SettingSwitch", {section: "graphics", key: "fresh_switch", defaultValue: true})
        wait(50)
        verify(!testSupport.exists(testSupport.settingsFile))
    }

    function test_comboShowsWhatIsStored_data() {
        return [
            {tag: "stored option", stored: "c", def: "b", index: 2},
            {tag: "odd value falls back to the default", stored: "zzz", def: "b", index: 1},
            {tag: "odd value and odd default: first option", stored: "zzz", def: "nope", index: 0},
            {tag: "number 2 is not the string 2", stored: 2, def: "a", index: 0},
            {tag: "disabled value still shown", stored: "c", def: "a", index: 2, disabled: ["c"]},
        ]
    }
    function test_comboShowsWhatIsStored(data) {
        settings.set("graphics", "combo_t", data.stored)
        var before = fileText()
        var combo = make("SettingCombo", {section: "graphics", key: "combo_t", defaultValue: data.def,
                                          disabledValues: data.disabled || [],
                                          options: [{text: "A", value: "a"}, {text: "B", value: "b"},
                                                    {text: "C", value: "c"}, {text: "Two", value: "2"}]})
        compare(findChild(combo, "settingCombo").currentIndex, data.index)
        compare(combo.value, ["a", "b", "c", "2"][data.index])
        compare(fileText(), before, "the odd value stays in the file until the player picks")
    }

    function test_comboRereadsWhenOptionsChange() {
        settings.set("graphics", "combo_o", "x")
        var combo = make("SettingCombo", {section: "graphics", key: "combo_o", defaultValue: "a",
                                          options: [{text: "A", value: "a"}]})
        compare(combo.value, "a")
        combo.options = [{text: "A", value: "a"}, {text: "X", value: "x"}]
        compare(combo.value, "x")
    }

    function test_comboPickWritesAndDisabledRowCannotBePicked() {
        settings.set("graphics", "combo_p", "a")
        var combo = make("SettingCombo", {section: "graphics", key: "combo_p", defaultValue: "a",
                                          disabledValues: ["b"],
                                          options: [{text: "A", value: "a"}, {text: "B", value: "b"},
                                                    {text: "C", value: "c"}]})
        var spy = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"edited\" }", test)
        spy.target = combo
        var box = findChild(combo, "settingCombo")
        // The keys reach the greyed row too: from "a", Down lands on "b", which is not taken.
        box.forceActiveFocus()
        keyClick(Qt.Key_Down)
        compare(settings.get("graphics", "combo_p", ""), "a")
        compare(box.currentIndex, 0)
        compare(spy.count, 0)
        mouseClick(box)
        tryCompare(box.popup, "opened", true)
        var rowB = box.popup.contentItem.itemAtIndex(1)
        var rowC = box.popup.contentItem.itemAtIndex(2)
        verify(!rowB.enabled)
        mouseClick(rowB)
        compare(settings.get("graphics", "combo_p", ""), "a")
        compare(spy.count, 0)
        if (!box.popup.opened) { mouseClick(box); tryCompare(box.popup, "opened", true) }
        mouseClick(box.popup.contentItem.itemAtIndex(2))
        compare(settings.get("graphics", "combo_p", ""), "c")
        compare(spy.count, 1)
        compare(spy.signalArguments[0][0], "c")
        verify(/combo_p = ["']c["']\n/.test(fileText()), fileText())
    }

    function test_switchOnlyForBooleanTrue_data() {
        return [
            {tag: "integer 1", stored: 1, checked: false},
            {tag: "string true", stored: "true", checked: false},
            {tag: "boolean true", stored: true, checked: true},
        ]
    }
    function test_switchOnlyForBooleanTrue(data) {
        settings.set("game", "switch_t", data.stored)
        var sw = make("SettingSwitch", {section: "game", key: "switch_t", defaultValue: false})
        compare(sw.checked, data.checked)
    }

    function test_switchToggleWritesABoolean() {
        settings.set("game", "switch_w", 1)
        var sw = make("SettingSwitch", {section: "game", key: "switch_w", defaultValue: false})
        verify(/switch_w = 1\n/.test(fileText()))
        mouseClick(findChild(sw, "settingSwitch"))
        compare(sw.checked, true)
        compare(settings.get("game", "switch_w", 0), true)
        verify(/switch_w = true\n/.test(fileText()))
    }

    function test_sliderValueAndText_data() {
        return [
            {tag: "above the range", stored: 500, from: 0, to: 100, step: 1, decimals: 0, suffix: "%", text: "100%"},
            {tag: "below the range", stored: -5, from: 10, to: 20, step: 1, decimals: 0, suffix: "", text: "10"},
            {tag: "two decimals", stored: 0.5, from: 0, to: 1, step: 0.05, decimals: 2, suffix: "", text: "0.50"},
            {tag: "degrees", stored: 90, from: 60, to: 120, step: 1, decimals: 0, suffix: "°", text: "90°"},
            {tag: "one decimal", stored: 8, from: 0, to: 10, step: 0.5, decimals: 1, suffix: "", text: "8.0"},
            {tag: "boolean true counts 1", stored: true, from: 0, to: 4, step: 1, decimals: 0, suffix: "", text: "1"},
            {tag: "numeric string", stored: "3", from: 0, to: 4, step: 1, decimals: 0, suffix: "", text: "3"},
        ]
    }
    function test_sliderValueAndText(data) {
        settings.set("fov", "slider_t", data.stored)
        var before = fileText()
        var s = make("SettingSlider", {section: "fov", key: "slider_t", from: data.from, to: data.to,
                                       stepSize: data.step, decimals: data.decimals, suffix: data.suffix})
        compare(findChild(s, "settingSliderValue").text, data.text)
        compare(fileText(), before, "the stored value stays until the player moves the slider")
    }

    function test_sliderMoveWritesEachStep() {
        settings.set("fov", "slider_m", 50)
        var s = make("SettingSlider", {section: "fov", key: "slider_m", from: 0, to: 100, stepSize: 10})
        var slider = findChild(s, "settingSlider")
        slider.forceActiveFocus()
        keyClick(Qt.Key_Right)
        compare(settings.get("fov", "slider_m", 0), 60)
        verify(/slider_m = 60\n/.test(fileText()))
        keyClick(Qt.Key_Left)
        keyClick(Qt.Key_Left)
        compare(settings.get("fov", "slider_m", 0), 40)
        // A wheel notch is a step as well; a fraction of a notch (a touchpad) stays on a step.
        mouseWheel(slider, slider.width / 2, slider.height / 2, 0, 120)
        compare(settings.get("fov", "slider_m", 0), 50)
        mouseWheel(slider, slider.width / 2, slider.height / 2, 0, 90)
        compare(settings.get("fov", "slider_m", 0), 60)
        mouseWheel(slider, slider.width / 2, slider.height / 2, 0, 15)
        compare(settings.get("fov", "slider_m", 0), 60)
        compare(slider.value, 60)
    }

    function test_placeholderAndPanel() {
        var p = make("Placeholder", {name: "About", width: 400, height: 300})
        verify(!findChild(p, "placeholderLogo").visible)
        compare(findChild(p, "placeholderSubtitle").text, "Coming soon")
        var panel = make("Panel", {width: 200, height: 100})
        tryCompare(panel, "opacity", 1)
        // The blurred part of the backdrop is the part behind the panel, while it slides too.
        var backdrop = createTemporaryQmlObject("import QtQuick; Item { x: 30; y: 20; width: 600; height: 300 }", root)
        var framed = make("Panel", {width: 200, height: 100, x: 130, y: 120, blurSource: backdrop})
        var snapshot = findChild(framed, "panelSnapshot")
        tryCompare(framed, "shift", 0)
        compare(snapshot.sourceRect, Qt.rect(100, 100, 200, 100))
        framed.shift = 8
        compare(snapshot.sourceRect, Qt.rect(100, 108, 200, 100))
        framed.x = 150
        compare(snapshot.sourceRect, Qt.rect(120, 108, 200, 100))
        framed.shift = 0
        compare(snapshot.sourceRect, Qt.rect(120, 100, 200, 100))
    }

    function test_shellValues() {
        compare(runtimeAbi, testSupport.headerAbi)
        verify(runtimeAbi >= 5)
        compare(artLogo, "")
        compare(testSupport.artLogo(), "")
        verify(testSupport.writeFile(testSupport.iconPath(), "png"))
        compare(testSupport.artLogo(), "file://" + testSupport.iconPath())
        testSupport.removeFile(testSupport.iconPath())
    }
}
}
