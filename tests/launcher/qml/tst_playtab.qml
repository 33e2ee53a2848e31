import QtQuick
import QtTest
import ZR4Launcher

Item {
    id: root
    width: 900
    height: 700

    TestCase {
        id: test
        name: "PlayTab"
        when: windowShown

        function makeTab(props) {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/PlayTab.qml")
            verify(c.status === Component.Ready, c.errorString())
            if (props.width === undefined)
                props.width = 900
            props.height = 700
            var tab = createTemporaryObject(c, root, props)
            waitForItemPolished(tab)
            return tab
        }

        // A box that has just appeared or changed is placed by its layouts and the tab's column on their next
        // polish; a click before that (a busy machine) lands where the item was.
        function clickPlaced(item) {
            for (var p = item; p; p = p.parent)
                waitForItemPolished(p)
            mouseClick(item)
        }

        function test_clockText_data() {
            return [{s: 0, t: "0:00"}, {s: 5, t: "0:05"}, {s: 59, t: "0:59"}, {s: 600, t: "10:00"},
                    {s: 760, t: "12:40"}, {s: 3600, t: "1:00:00"}, {s: 3725, t: "1:02:05"}]
                .map(function(r) { r.tag = String(r.s); return r })
        }
        function test_clockText(data) {
            compare(makeTab({}).clockText(data.s), data.t)
        }

        function test_timeLeftText_data() {
            return [{s: -1, t: "estimating time left…"}, {s: 0, t: "about 1 s left"}, {s: 1, t: "about 1 s left"},
                    {s: 59, t: "about 59 s left"}, {s: 60, t: "about 1 min left"}, {s: 89, t: "about 1 min left"},
                    {s: 90, t: "about 2 min left"}]
                .map(function(r) { r.tag = String(r.s); return r })
        }
        function test_timeLeftText(data) {
            compare(makeTab({}).timeLeftText(data.s), data.t)
        }

        function test_stepsAtStageTwo() {
            var tab = makeTab({})
            compare(tab.stepTextAt(2, 3), "Step 2 of 3 · Compiling the game")
            compare(tab.stepTextAt(0, 3), "Step 1 of 3 · Recompiling the disc's program")
            compare(tab.stepTextAt(3, 3), "Step 3 of 3 · Linking the game")
            compare(tab.stepLabel(0, 2), "✓ Recompile  ›")
            compare(tab.stepLabel(1, 2), "Compile  ›")
            compare(tab.stepLabel(2, 2), "Link")
            verify(Qt.colorEqual(tab.stepColor(0, 2), Theme.good))
            verify(Qt.colorEqual(tab.stepColor(1, 2), Theme.accent))
            verify(Qt.colorEqual(tab.stepColor(2, 2), Theme.textDim))
            compare(tab.percentOf(0.999), "99%")
            compare(tab.percentOf(1), "100%")
        }

        // The game starts under MangoHud exactly when the Graphics switch shows it on (only a boolean true).
        function test_mangohudAsTheSwitchShowsIt_data() {
            return [
                {tag: "true", value: true, on: true},
                {tag: "false", value: false, on: false},
                {tag: "the text false", value: "false", on: false},
                {tag: "the text true", value: "true", on: false},
                {tag: "one", value: 1, on: false},
            ]
        }
        function test_mangohudAsTheSwitchShowsIt(data) {
            settings.set("display", "mangohud", data.value)
            var tab = makeTab({})
            compare(tab.mangohud(), data.on)
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/SettingSwitch.qml")
            verify(c.status === Component.Ready, c.errorString())
            var sw = createTemporaryObject(c, root, {section: "display", key: "mangohud", label: "MangoHud"})
            compare(sw.checked, data.on)
            settings.clearSection("display")
        }

        function test_buildNeededWithoutLibrary() {
            // A fresh home has no game library: the builder asks for a build.
            builder.refresh()
            var tab = makeTab({name: "Vantorr", discPath: "/tmp/d.iso"})
            verify(builder.needed)
            verify(findChild(tab, "buildButton").visible)
            verify(findChild(tab, "buildNotice").visible)
            verify(!findChild(tab, "playButton").visible)
            verify(!findChild(tab, "buildPanel").visible)
            compare(findChild(tab, "playTitle").text, "Vantorr")
            verify(!findChild(tab, "playLogo").visible)
        }

        function test_buildErrorInTheBox() {
            // A build of a disc that is not there fails before any process starts: no log to open.
            var tab = makeTab({discPath: "/nonexistent/d.iso"})
            builder.build("/nonexistent/d.iso")
            tryVerify(function() { return builder.error !== "" && !builder.building }, 5000)
            var box = findChild(tab, "errorBox")
            verify(box.visible)
            compare(box.title, "Building the game didn't finish")
            compare(box.message, builder.error)
            if (builder.errorDetails === "")
                compare(box.logPath, "")
            clickPlaced(findChild(box, "errorDismissButton"))
            compare(builder.error, "")
            verify(!box.visible)
        }

        function test_logoMakesRoomForExpandedDetails() {
            // A disc the recompiler cannot read fails the build with a log.
            testSupport.setEnv("ZR4_INCLUDE", testSupport.includeDir)
            testSupport.setEnv("ZR4_RUNTIME_LIB", testSupport.runtimeLib)
            var junk = testSupport.home + "/junk.iso"
            verify(testSupport.writeFile(junk, "not a disc at all"))
            var tab = makeTab({logo: "qrc:/qt/qml/ZR4Launcher/assets/background-default.svg", discPath: junk})
            var logo = findChild(tab, "playLogo")
            verify(logo.visible)
            compare(logo.height, 260)
            verify(builder.build(junk))
            compare(logo.height, 160)
            tryVerify(function() { return !builder.building && builder.error !== "" }, 60000)
            verify(builder.errorDetails !== "")
            var box = findChild(tab, "errorBox")
            compare(box.logPath, builder.logPath)
            compare(logo.height, 160)
            var toggle = findChild(box, "errorDetailsButton")
            clickPlaced(toggle)
            verify(!logo.visible)
            compare(logo.height, 0)
            clickPlaced(toggle)
            verify(logo.visible)
            compare(logo.height, 160)
            builder.clearError()
            compare(logo.height, 260)
        }

        function test_discStatusTexts() {
            var tab = makeTab({discNotice: "Now playing from /a.iso"})
            var status = findChild(tab, "discStatus")
            compare(status.text, "Now playing from /a.iso")
            verify(Qt.colorEqual(status.color, Theme.good))
            tab.discError = "refused"
            compare(status.text, "refused")
            verify(Qt.colorEqual(status.color, Theme.bad))
            tab.discBusy = true
            compare(status.text, "Checking disc…")
            verify(Qt.colorEqual(status.color, Theme.textDim))
            verify(!findChild(tab, "discPathField").enabled)
        }

        function test_inALobbyOnlyTheLabelChanges() {
            var tab = makeTab({})
            compare(tab.playLabel, "Play")
            var port = testSupport.startLobbyServer()
            verify(port > 0)
            lobby.connectTo("127.0.0.1:" + port, "Ann", "demo:" + runtimeAbi)
            tryCompare(lobby, "state", LobbyClient.Connected, 5000)
            compare(tab.playLabel, "Play")
            testSupport.joinLobby()
            tryCompare(tab, "playLabel", "Play online", 5000)
            compare(lobby.session().token, "00112233445566ff")
            lobby.disconnectFromServer()
            tryCompare(tab, "playLabel", "Play", 5000)
        }

        function test_narrowTab() {
            var tab = makeTab({width: 500})
            compare(findChild(tab, "buildPanel").width, 468)
            compare(findChild(tab, "errorBox").width, 468)
        }
    }
}
