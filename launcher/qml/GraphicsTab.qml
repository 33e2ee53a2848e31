import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import ZR4Launcher

// Graphics and display options the runtime reads at start, judged against one GPU, the shader precompile
// action and the post-processing preset.
ScrollView {
    id: tab
    clip: true
    contentWidth: availableWidth

    // The GPU listing and the precompiler are properties so a test can hand the tab stand-ins.
    property var gpuSource: gpuInfo
    property var precompiler: shaders
    readonly property var gpus: gpuSource ? gpuSource.gpus : []
    property string gpuName: String(settings.get("graphics", "gpu", "auto"))
    readonly property var activeGpu: pickGpu(gpus, gpuName)
    readonly property int maxMsaa: activeGpu ? activeGpu.maxMsaa : 1
    readonly property bool shaderCacheOn: cacheSwitch.checked

    // A stored name that no listed GPU has behaves like "auto": the first discrete GPU, else the first.
    function pickGpu(list, name) {
        var firstDiscrete = null
        for (var i = 0; i < list.length; ++i) {
            if (name !== "auto" && list[i].name === name)
                return list[i]
            if (firstDiscrete === null && list[i].type === "discrete")
                firstDiscrete = list[i]
        }
        if (firstDiscrete !== null)
            return firstDiscrete
        return list.length > 0 ? list[0] : null
    }
    function gpuOptions() {
        var rows = [{text: qsTr("Automatic (fastest)"), value: "auto"}]
        for (var i = 0; i < gpus.length; ++i)
            rows.push({text: gpus[i].name + " (" + gpus[i].type + ")", value: gpus[i].name})
        return rows
    }
    function greyedMsaa() {
        var out = []
        var values = ["msaa2", "msaa4", "msaa8"]
        for (var i = 0; i < values.length; ++i)
            if (Number(values[i].substring(4)) > maxMsaa)
                out.push(values[i])
        return out
    }
    // A file dialog hands back a URL; the setting holds the plain local path.
    function presetPathFromUrl(url) {
        var s = String(url)
        if (s.startsWith("file://"))
            s = s.substring(7)
        return decodeURIComponent(s)
    }
    function setPreset(path) {
        presetField.text = path
        settings.set("graphics", "shader_preset", path)
    }

    ColumnLayout {
        width: tab.availableWidth - 24
        x: 12
        spacing: 10

        Text {
            objectName: "gpuErrorLine"
            Layout.fillWidth: true
            visible: tab.gpuSource !== null && tab.gpuSource !== undefined && tab.gpuSource.error !== ""
            text: visible ? tab.gpuSource.error + " " + qsTr("The game needs a Vulkan 1.1 GPU.") : ""
            textFormat: Text.PlainText
            color: Theme.bad
            wrapMode: Text.Wrap
        }

        SectionTitle { text: qsTr("Renderer") }
        SettingCombo {
            objectName: "gpuCombo"
            section: "graphics"; key: "gpu"; label: qsTr("GPU")
            defaultValue: "auto"
            options: tab.gpuOptions()
            hint: tab.activeGpu ? qsTr("Vulkan %1 · up to %2× MSAA").arg(tab.activeGpu.apiVersion).arg(tab.activeGpu.maxMsaa) : ""
            onEdited: function(v) { tab.gpuName = v }
        }
        SettingCombo {
            section: "graphics"; key: "internal_scale"; label: qsTr("Internal resolution")
            defaultValue: 2
            options: [{text: qsTr("Native (640×480)"), value: 1}, {text: "2× (1280×960)", value: 2},
                      {text: "3× (1920×1440)", value: 3}, {text: "4× (2560×1920)", value: 4},
                      {text: "5× (3200×2400)", value: 5}, {text: "6× (3840×2880)", value: 6},
                      {text: "8× (5120×3840)", value: 8}, {text: qsTr("Match display"), value: 0}]
            hint: qsTr("The resolution the game renders at, before upscaling to your screen.")
        }
        SettingCombo {
            section: "graphics"; key: "aspect"; label: qsTr("Aspect ratio")
            defaultValue: "auto"
            options: [{text: qsTr("Auto (match window)"), value: "auto"}, {text: "4:3 (original)", value: "4:3"},
                      {text: "16:9", value: "16:9"}, {text: "16:10", value: "16:10"}, {text: "21:9", value: "21:9"},
                      {text: "32:9", value: "32:9"}, {text: qsTr("Stretch"), value: "stretch"}]
            hint: qsTr("Widescreen shows more to the sides (Hor+); menus keep their shape.")
        }

        SectionTitle { text: qsTr("Upscaling and sharpening") }
        SettingCombo {
            section: "graphics"; key: "upscaler"; label: qsTr("Upscaling filter")
            defaultValue: "fsr1"
            options: [{text: qsTr("AMD FidelityFX Super Resolution 1"), value: "fsr1"},
                      {text: qsTr("NVIDIA Image Scaling (not available yet: uses FSR 1)"), value: "nis"},
                      {text: qsTr("Lanczos"), value: "lanczos"}, {text: qsTr("Bicubic"), value: "bicubic"},
                      {text: qsTr("Bilinear"), value: "bilinear"}, {text: qsTr("Nearest"), value: "nearest"},
                      {text: qsTr("Integer scaling (pixel-perfect)"), value: "integer"}]
            hint: qsTr("How the rendered image is scaled to the window.")
        }
        SettingSlider {
            section: "graphics"; key: "sharpening"; label: qsTr("Sharpening (AMD CAS)")
            from: 0; to: 100; stepSize: 1; suffix: "%"; defaultValue: 30
            hint: qsTr("0 turns it off.")
        }

        SectionTitle { text: qsTr("Anti-aliasing and textures") }
        SettingCombo {
            objectName: "aaCombo"
            section: "graphics"; key: "aa"; label: qsTr("Anti-aliasing")
            defaultValue: "smaa"
            options: [{text: qsTr("Off"), value: "off"}, {text: "FXAA", value: "fxaa"}, {text: "SMAA", value: "smaa"},
                      {text: qsTr("MSAA 2× (not available yet: uses SMAA)"), value: "msaa2"},
                      {text: qsTr("MSAA 4× (not available yet: uses SMAA)"), value: "msaa4"},
                      {text: qsTr("MSAA 8× (not available yet: uses SMAA)"), value: "msaa8"}]
            disabledValues: tab.greyedMsaa()
            hint: qsTr("A higher internal resolution also smooths edges (supersampling).")
        }
        SettingCombo {
            section: "graphics"; key: "texture_filter"; label: qsTr("Texture filtering")
            defaultValue: "default"
            options: [{text: qsTr("Game default"), value: "default"}, {text: qsTr("Force bilinear"), value: "bilinear"},
                      {text: qsTr("Force trilinear"), value: "trilinear"}]
        }
        SettingCombo {
            section: "graphics"; key: "anisotropy"; label: qsTr("Anisotropic filtering")
            defaultValue: 16
            options: [{text: qsTr("Off"), value: 1}, {text: "2×", value: 2}, {text: "4×", value: 4},
                      {text: "8×", value: 8}, {text: "16×", value: 16}]
        }
        SettingSlider {
            objectName: "lodBiasSlider"
            section: "graphics"; key: "lod_bias"; label: qsTr("Mipmap LOD bias")
            from: -2; to: 2; stepSize: 0.25; decimals: 2; defaultValue: 0
            hint: qsTr("Negative values keep textures sharper at a distance.")
        }

        SectionTitle { text: qsTr("Lighting") }
        SettingSwitch {
            section: "graphics"; key: "ssao"; label: qsTr("Ambient occlusion (SSAO)"); defaultValue: true
            hint: qsTr("Soft shadows in corners, creases and where things meet the ground, worked out from the scene's depth. The HUD and menus are left as they are.")
        }
        SettingSlider {
            section: "graphics"; key: "ssao_strength"; label: qsTr("Ambient occlusion strength")
            from: 0; to: 200; stepSize: 1; suffix: "%"; defaultValue: 100
        }
        SettingSwitch {
            section: "graphics"; key: "bloom"; label: qsTr("Bloom"); defaultValue: true
            hint: qsTr("Torches, lights and glowing materials spill a soft glow onto what is around them. Highlights roll off softly instead of clipping. The HUD doesn't glow.")
        }
        SettingSlider {
            section: "graphics"; key: "bloom_strength"; label: qsTr("Bloom strength")
            from: 0; to: 200; stepSize: 1; suffix: "%"; defaultValue: 100
        }

        SectionTitle { text: qsTr("Smoothness") }
        SettingSwitch {
            id: cacheSwitch
            objectName: "shaderCacheSwitch"
            section: "graphics"; key: "shader_cache"; label: qsTr("Save compiled shaders"); defaultValue: true
            hint: qsTr("Keeps every shader the game has needed on disk and builds them all when the game starts, so effects don't stutter the first time they appear again. Stored in ~/.cache/zr4-native.")
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: qsTr("Precompile shaders")
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    color: Theme.text
                }
                Text {
                    objectName: "precompileStatus"
                    Layout.fillWidth: true
                    text: tab.precompiler.status !== "" ? tab.precompiler.status
                          : qsTr("Builds every shader the game has used on this computer now, instead of while you play: do it after an update to avoid first-match stutter. New effects are still saved the first time they appear.")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Theme.textDim
                    wrapMode: Text.Wrap
                }
                ProgressBar {
                    objectName: "precompileProgress"
                    Layout.fillWidth: true
                    visible: tab.precompiler.running
                    value: tab.precompiler.progress
                    background: Rectangle { implicitHeight: 6; radius: 3; color: Theme.panelBorder }
                    contentItem: Item {
                        implicitHeight: 6
                        Rectangle {
                            width: parent.width * parent.parent.visualPosition
                            height: parent.height
                            radius: 3
                            color: Theme.accent
                        }
                    }
                }
            }
            AccentButton {
                objectName: "precompileShadersButton"
                text: tab.precompiler.running ? qsTr("Cancel") : qsTr("Precompile shaders")
                enabled: tab.precompiler.running
                         || (!game.running && !builder.building && tab.shaderCacheOn)
                onClicked: {
                    if (tab.precompiler.running)
                        tab.precompiler.cancel()
                    else
                        tab.precompiler.start()
                }
            }
        }

        SectionTitle { text: qsTr("Texture packs") }
        SettingSwitch {
            section: "graphics"; key: "texture_packs"; label: qsTr("Load HD texture packs"); defaultValue: true
            hint: qsTr("Replacement textures (<id>.dds) from ~/.local/share/zr4-native/override/textures/. scripts/build-texture-pack makes them from your copy of the game with Real-ESRGAN.")
        }
        SettingSwitch {
            section: "graphics"; key: "texture_dump"; label: qsTr("Dump textures"); defaultValue: false
            hint: qsTr("Writes every texture the game uses to ~/.local/share/zr4-native/dump/textures/ (<id>.tga), for making texture packs. zr4-run --dump-textures writes all of the disc's textures at once.")
        }

        SectionTitle { text: qsTr("Post-processing") }
        RowLayout {
            Layout.fillWidth: true
            spacing: 16
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text { text: qsTr("Shader preset"); textFormat: Text.PlainText; font.pixelSize: 14; color: Theme.text }
                Text {
                    Layout.fillWidth: true
                    text: qsTr("A RetroArch .slangp preset (CRT, scanlines, …).")
                    textFormat: Text.PlainText
                    font.pixelSize: 11
                    color: Theme.textDim
                    wrapMode: Text.Wrap
                }
            }
            TextField {
                id: presetField
                objectName: "shaderPresetField"
                Layout.preferredWidth: 240
                placeholderText: qsTr("None")
                Component.onCompleted: text = String(settings.get("graphics", "shader_preset", ""))
                onEditingFinished: settings.set("graphics", "shader_preset", text)
            }
            Button {
                objectName: "shaderPresetBrowse"
                text: qsTr("Browse…")
                onClicked: presetDialog.open()
            }
            Button {
                objectName: "shaderPresetClear"
                text: qsTr("Clear")
                onClicked: tab.setPreset("")
            }
        }

        SectionTitle { text: qsTr("Display") }
        SettingCombo {
            section: "display"; key: "mode"; label: qsTr("Window mode")
            defaultValue: "windowed"
            options: [{text: qsTr("Windowed"), value: "windowed"}, {text: qsTr("Borderless fullscreen"), value: "borderless"},
                      {text: qsTr("Exclusive fullscreen"), value: "fullscreen"}]
            hint: qsTr("Alt+Enter or F11 switches between a window and fullscreen while playing.")
        }
        SettingCombo {
            section: "display"; key: "vsync"; label: qsTr("VSync")
            defaultValue: "on"
            options: [{text: qsTr("On"), value: "on"}, {text: qsTr("Mailbox (low latency)"), value: "mailbox"},
                      {text: qsTr("Off"), value: "off"}]
        }
        SettingCombo {
            section: "display"; key: "fps_limit"; label: qsTr("Frame rate limit")
            defaultValue: 60
            options: [{text: "30", value: 30}, {text: "60", value: 60}, {text: "120", value: 120}, {text: "144", value: 144},
                      {text: "165", value: 165}, {text: "240", value: 240}, {text: qsTr("Unlimited"), value: 0}]
            hint: qsTr("Above 60 needs the high-frame-rate fixes (milestone M8).")
        }
        SettingSwitch { section: "display"; key: "fps_overlay"; label: qsTr("FPS and frame-time overlay") }
        SettingSwitch {
            section: "display"; key: "mangohud"; label: qsTr("Start with MangoHud")
            hint: qsTr("Runs the game under MangoHud when it is installed.")
        }
        SettingCombo {
            section: "graphics"; key: "model_detail"; label: qsTr("Model and texture detail")
            defaultValue: "max"
            options: [{text: qsTr("Normal (original)"), value: "normal"}, {text: qsTr("Maximum"), value: "max"}]
            hint: qsTr("Maximum: characters, weapons and levels at their textures' full resolution, and no detail dropped when the frame rate dips. HD texture packs go further.")
        }
        SettingCombo {
            section: "gore"; key: "blood"; label: qsTr("Blood")
            defaultValue: "more"
            options: [{text: qsTr("Normal (original)"), value: "normal"}, {text: qsTr("More"), value: "more"},
                      {text: qsTr("Maximum"), value: "max"}]
            hint: qsTr("More: on-screen blood lasts longer and comes back sooner, and blood on walls and floors stays 4× as long. Maximum: longer still, 10×.")
        }
        Item { implicitHeight: 16 }
    }

    FileDialog {
        id: presetDialog
        objectName: "shaderPresetDialog"
        title: qsTr("Choose a shader preset")
        nameFilters: [qsTr("Slang presets (*.slangp)")]
        onAccepted: tab.setPreset(tab.presetPathFromUrl(selectedFile))
    }
}
