import QtQuick
import QtQuick.Controls.Basic
import QtTest
import ZR4Launcher

// A key held on a focused button or switch until it repeats is one press: the action runs once, on the
// real save manager, settings and lobby client.
Item {
    id: root
    width: 1000
    height: 700

    SignalSpy { id: settingsSpy; target: settings; signalName: "changed" }

    TestCase {
        name: "HeldKeys"
        when: windowShown

        function make(type, props) {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/" + type + ".qml")
            verify(c.status === Component.Ready, c.errorString())
            var p = props || {}
            p.width = root.width
            if (p.height === undefined)
                p.height = root.height
            var item = createTemporaryObject(c, root, p)
            verify(item !== null)
            waitForItemPolished(item)
            return item
        }
        function hold(item, repeats) {
            item.forceActiveFocus()
            verify(item.activeFocus)
            testSupport.holdKey(item, Qt.Key_Space, Qt.NoModifier, " ", repeats)
        }
        function writesOf(section, key) {
            var n = 0
            for (var i = 0; i < settingsSpy.count; ++i)
                if (settingsSpy.signalArguments[i][0] === section && settingsSpy.signalArguments[i][1] === key)
                    n++
            return n
        }

        function cleanup() {
            lobby.disconnectFromServer()
            fakeLobby.drop()
        }

        function test_heldPressActsOnce_data() {
            return [
                {tag: "one repeat", repeats: 1},
                {tag: "two repeats", repeats: 2},
                {tag: "five repeats", repeats: 5},
            ]
        }

        // Every press of a push button, a switch and the error box's details toggle counts.
        function test_heldPressActsOnce(data) {
            var button = make("AccentButton", {text: "Go", height: 36})
            var clicks = 0
            button.clicked.connect(function() { clicks++ })
            hold(button, data.repeats)
            compare(clicks, 1)
            hold(button, 0)
            compare(clicks, 2, "a press that does not repeat still clicks")

            settings.set("controls", "vibration", true)
            var row = make("SettingSwitch", {section: "controls", key: "vibration", label: "Vibration",
                                             defaultValue: true, height: 40})
            var sw = findChild(row, "settingSwitch")
            settingsSpy.clear()
            hold(sw, data.repeats)
            verify(!sw.checked)
            compare(settings.get("controls", "vibration", true), false)
            compare(writesOf("controls", "vibration"), 1)

            var box = make("ErrorBox", {title: "t", message: "m", details: "one\ntwo", height: 200})
            hold(findChild(box, "errorDetailsButton"), data.repeats)
            verify(box.expanded)
        }

        // Space held on a binding button to start the capture starts it, and binds nothing: its repeats
        // are not taken for the key to bind, which would put Space over the stored binding.
        function test_heldSpaceStartsCaptureOnly() {
            settings.clearSection("controls.keyboard")
            var tab = make("ControlsTab")
            var row = findChild(tab, "bindingRows").itemAt(0)
            var before = row.binding
            verify(before !== "" && before !== "Space", before)
            hold(findChild(row, "bindingButton"), 2)
            verify(row.listening)
            compare(row.binding, before)
            compare(settings.get("controls.keyboard", row.input, ""), "")
            testSupport.sendKey(row, Qt.Key_K, Qt.NoModifier, "k")
            verify(!row.listening)
            compare(settings.get("controls.keyboard", row.input, ""), "K")
        }

        // One held press on "Back up all" makes one backup and says so; a second one in the same second
        // would fail and show "Backup failed." over the backup that was made.
        function test_heldBackupReportsItsBackup() {
            verify(testSupport.writeFile(saveManager.savesRoot + "/HELD0001/SaveMeta.xbx", "Name=Held\n"))
            var tab = make("SavesTab")
            var backup = findChild(tab, "savesBackup")
            verify(backup.enabled)
            hold(backup, 3)
            var status = findChild(tab, "savesStatus")
            verify(status.text.indexOf("Backed up to ") === 0, status.text)
            verify(testSupport.exists(status.text.substring("Backed up to ".length) + "/HELD0001/SaveMeta.xbx"))
        }

        // One held press on Connect connects: it is not taken back by the repeats as a click on
        // "Connecting…" would.
        function test_heldConnectStaysConnected() {
            var tab = make("OnlineTab")
            findChild(tab, "serverField").text = "127.0.0.1:" + fakeLobby.port
            findChild(tab, "nameField").text = "Held"
            var connect = findChild(tab, "connectButton")
            hold(connect, 3)
            verify(lobby.state !== LobbyClient.Disconnected)
            tryVerify(function() { return fakeLobby.hasClient() }, 5000)
            fakeLobby.send({op: "welcome", player_id: 7, motd: "", token: "00112233445566ff", vaddr: "10.1.2.3",
                            udp_port: 40000})
            tryCompare(lobby, "state", LobbyClient.Connected, 5000)
            compare(connect.text, "Disconnect")
        }

        // "Build the game" keeps the keyboard focus when the build it started makes Play appear in its
        // place; Space then must not build the whole game again through the hidden button.
        function test_hiddenBuildButtonTakesNoSpace() {
            var names = ["ZR4_TARVEX", "ZR4_CC", "ZR4_INCLUDE", "ZR4_RUNTIME_LIB", "FAKE_DIR", "FAKE_TARVEX"]
            var saved = names.map(function(n) { return testSupport.environment(n) })
            var disc = testSupport.home + "/discs/hidden-build.iso"
            verify(testSupport.writeFile(disc, "disc"))
            verify(testSupport.writeFile(testSupport.home + "/fake-rt/libzr4rt.so", "runtime"))
            testSupport.setEnv("ZR4_TARVEX", testSupport.fakesDir() + "/fake-tarvex")
            testSupport.setEnv("ZR4_CC", testSupport.fakesDir() + "/fake-cc")
            testSupport.setEnv("ZR4_INCLUDE", testSupport.includeDir)
            testSupport.setEnv("ZR4_RUNTIME_LIB", testSupport.home + "/fake-rt/libzr4rt.so")
            testSupport.setEnv("FAKE_DIR", testSupport.home)
            testSupport.setEnv("FAKE_TARVEX", "ok")
            var savedDisc = settings.isoPath
            var counter = function() { if (builder.building) starts++ }
            var starts = 0
            builder.buildingChanged.connect(counter)
            try {
                settings.isoPath = disc
                builder.refresh()
                var tab = make("PlayTab", {discPath: disc})
                var build = findChild(tab, "buildButton")
                verify(build.visible)
                hold(build, 0)
                tryVerify(function() { return starts === 1 && !builder.building }, 20000)
                compare(builder.error, "")
                verify(!builder.needed)
                verify(!build.visible)
                verify(findChild(tab, "playButton").visible)
                testSupport.holdKey(build, Qt.Key_Space, Qt.NoModifier, " ", 0)
                wait(200)
                compare(starts, 1, "Space on the hidden build button built again")
                verify(!builder.building)
            } finally {
                builder.buildingChanged.disconnect(counter)
                settings.isoPath = savedDisc
                for (var i = 0; i < names.length; ++i)
                    testSupport.setEnv(names[i], saved[i])
            }
        }
    }
}
