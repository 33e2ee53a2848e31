import QtQuick
import QtTest
import ZR4Launcher

// The Graphics tab on the real settings file, with the real GPU listing (lavapipe) and with stand-ins.
Item {
    id: root
    width: 1000
    height: 700

    QtObject {
        id: fakeGpus
        property var gpus: []
        property string error: ""
    }
    QtObject {
        id: fakeShaders
        property bool running: false
        property real progress: 0
        property string status: ""
        property int starts: 0
        property int cancels: 0
        function start() { starts++; running = true; return true }
        function cancel() { cancels++; running = false }
    }

    TestCase {
        id: test
        name: "GraphicsTab"
        when: windowShown

        function makeTab(props) {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/GraphicsTab.qml")
            verify(c.status === Component.Ready, c.errorString())
            props.width = root.width
            props.height = root.height
            var tab = createTemporaryObject(c, root, props)
            verify(tab !== null)
            waitForItemPolished(tab)
            return tab
        }
        function comboRows(tab, name) {
            var combo = findChild(tab, name)
            var box = findChild(combo, "settingCombo")
            return {combo: combo, box: box}
        }
        function greyed(tab) {
            var aa = findChild(tab, "aaCombo")
            var out = []
            for (var v of ["msaa2", "msaa4", "msaa8"])
                if (aa.isDisabled(v))
                    out.push(v)
            return out.join(",")
        }

        function test_realGpuListing() {
            // lavapipe reports 4 samples at most.
            var tab = makeTab({})
            verify(gpuInfo.gpus.length > 0, gpuInfo.error)
            compare(tab.maxMsaa, 4)
            compare(greyed(tab), "msaa8")
            verify(!findChild(tab, "gpuErrorLine").visible)
        }

        function test_gpuChoice_data() {
            var integrated = {name: "Intel iGPU", type: "integrated", apiVersion: "1.3.1", maxMsaa: 8}
            var discrete = {name: "Big Card", type: "discrete", apiVersion: "1.3.2", maxMsaa: 4}
            return [
                {tag: "no GPU", gpus: [], error: "no Vulkan loader", stored: "auto",
                 hint: "", max: 1, greyed: "msaa2,msaa4,msaa8", rows: 1},
                {tag: "integrated first, discrete second", gpus: [integrated, discrete], error: "", stored: "auto",
                 hint: "Vulkan 1.3.2 · up to 4× MSAA", max: 4, greyed: "msaa8", rows: 3},
                {tag: "stored name picks that GPU", gpus: [integrated, discrete], error: "", stored: "Intel iGPU",
                 hint: "Vulkan 1.3.1 · up to 8× MSAA", max: 8, greyed: "", rows: 3},
                {tag: "stored unknown name is automatic", gpus: [integrated, discrete], error: "", stored: "Gone GPU",
                 hint: "Vulkan 1.3.2 · up to 4× MSAA", max: 4, greyed: "msaa8", rows: 3},
            ]
        }
        function test_gpuChoice(data) {
            fakeGpus.gpus = data.gpus
            fakeGpus.error = data.error
            settings.set("graphics", "gpu", data.stored)
            var tab = makeTab({gpuSource: fakeGpus, precompiler: fakeShaders})
            var gpu = findChild(tab, "gpuCombo")
            compare(gpu.hint, data.hint)
            compare(tab.maxMsaa, data.max)
            compare(greyed(tab), data.greyed)
            compare(gpu.options.length, data.rows)
            var line = findChild(tab, "gpuErrorLine")
            compare(line.visible, data.error !== "")
            if (data.error !== "")
                compare(line.text, data.error + " The game needs a Vulkan 1.1 GPU.")
            if (data.stored === "Gone GPU") {
                compare(gpu.value, "auto")
                compare(settings.get("graphics", "gpu", ""), "Gone GPU", "kept until the player picks")
            }
        }

        function test_pickingAGpuMovesHintAndGreying() {
            fakeGpus.gpus = [{name: "A", type: "discrete", apiVersion: "1.2", maxMsaa: 2},
                             {name: "B", type: "integrated", apiVersion: "1.3", maxMsaa: 16}]
            fakeGpus.error = ""
            settings.set("graphics", "gpu", "auto")
            var tab = makeTab({gpuSource: fakeGpus, precompiler: fakeShaders})
            compare(greyed(tab), "msaa4,msaa8")
            var box = findChild(findChild(tab, "gpuCombo"), "settingCombo")
            mouseClick(box)
            tryCompare(box.popup, "opened", true)
            mouseClick(box.popup.contentItem.itemAtIndex(2))
            compare(settings.get("graphics", "gpu", ""), "B")
            compare(tab.gpuName, "B")
            compare(greyed(tab), "")
            compare(findChild(tab, "gpuCombo").hint, "Vulkan 1.3 · up to 16× MSAA")
        }

        function test_precompileButton() {
            fakeGpus.gpus = []
            fakeShaders.running = false
            fakeShaders.starts = 0
            fakeShaders.cancels = 0
            settings.set("graphics", "shader_cache", true)
            var tab = makeTab({gpuSource: fakeGpus, precompiler: fakeShaders})
            var button = findChild(tab, "precompileShadersButton")
            verify(button.enabled)
            compare(button.text, "Precompile shaders")
            // The cache switched off: nothing to precompile into while idle.
            var sw = findChild(findChild(tab, "shaderCacheSwitch"), "settingSwitch")
            tab.contentItem.contentY = 0
            sw.toggle()
            sw.toggled()
            compare(settings.get("graphics", "shader_cache", true), false)
            verify(!button.enabled)
            // A running precompile can still be cancelled.
            fakeShaders.running = true
            fakeShaders.status = "shaders 3/10"
            verify(button.enabled)
            compare(button.text, "Cancel")
            verify(findChild(tab, "precompileProgress").visible)
            compare(findChild(tab, "precompileStatus").text, "shaders 3/10")
            button.clicked()
            compare(fakeShaders.cancels, 1)
            compare(fakeShaders.starts, 0)
            verify(!button.enabled)
            fakeShaders.status = ""
        }

        function test_realPrecompilerCancelled() {
            // The real precompiler on a fake runner that never ends: the button cancels it.
            testSupport.setEnv("ZR4_RUN", testSupport.fakesDir() + "/fake-runner")
            testSupport.setEnv("FAKE_DIR", testSupport.home)
            testSupport.setEnv("FAKE_RUNNER", "hang")
            settings.set("graphics", "shader_cache", true)
            var tab = makeTab({gpuSource: fakeGpus})
            var button = findChild(tab, "precompileShadersButton")
            verify(button.enabled)
            button.clicked()
            tryCompare(shaders, "running", true)
            compare(button.text, "Cancel")
            verify(button.enabled)
            button.clicked()
            tryCompare(shaders, "running", false, 5000)
            compare(button.text, "Precompile shaders")
            testSupport.setEnv("FAKE_RUNNER", "exit:0")
        }

        function test_presetPathStoredPlain() {
            var tab = makeTab({gpuSource: fakeGpus, precompiler: fakeShaders})
            var path = tab.presetPathFromUrl("file:///home/p/My%20Presets/crt%23royale%25.slangp")
            compare(path, "/home/p/My Presets/crt#royale%.slangp")
            tab.setPreset(path)
            compare(findChild(tab, "shaderPresetField").text, path)
            compare(settings.get("graphics", "shader_preset", ""), path)
            findChild(tab, "shaderPresetClear").clicked()
            compare(settings.get("graphics", "shader_preset", "x"), "")
        }

        function test_lodBiasQuarterSteps() {
            settings.set("graphics", "lod_bias", -0.5)
            var tab = makeTab({gpuSource: fakeGpus, precompiler: fakeShaders})
            var row = findChild(tab, "lodBiasSlider")
            var slider = findChild(row, "settingSlider")
            slider.increase()
            slider.moved()
            compare(findChild(row, "settingSliderValue").text, "-0.25")
            compare(settings.get("graphics", "lod_bias", 0), -0.25)
        }
    }
}
