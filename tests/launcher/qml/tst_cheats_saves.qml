import QtQuick
import QtTest
import ZR4Launcher

// The Cheats tab's delayed code store and greying, and the Saves tab on the real save manager.
Item {
    id: root
    width: 1000
    height: 700

    SignalSpy { id: settingsSpy; target: settings; signalName: "changed" }

    TestCase {
        id: test
        name: "CheatsAndSaves"
        when: windowShown

        function makeTab(type) {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/" + type + ".qml")
            verify(c.status === Component.Ready, c.errorString())
            var tab = createTemporaryObject(c, root, {width: root.width, height: root.height})
            verify(tab !== null)
            waitForItemPolished(tab)
            return tab
        }
        function codeWrites() {
            var n = 0
            for (var i = 0; i < settingsSpy.count; ++i)
                if (settingsSpy.signalArguments[i][0] === "cheats" && settingsSpy.signalArguments[i][1] === "codes")
                    n++
            return n
        }

        function test_storedCodesWrittenOnceAfterCreation() {
            settings.set("cheats", "codes", "# Example\n00012345 0000270F")
            settingsSpy.clear()
            var tab = makeTab("CheatsTab")
            wait(300)
            compare(codeWrites(), 0, "not before the timer")
            tryVerify(function() { return codeWrites() === 1 }, 2000)
            wait(700)
            compare(codeWrites(), 1)
            compare(settings.get("cheats", "codes", ""), "# Example\n00012345 0000270F")
        }

        // The area turns some characters into others; codes nobody touched must be written back as stored.
        function test_untouchedCodesKeepTheirCharacters_data() {
            return [
                {tag: "CR LF line ends", codes: "00012345 0000270F\r\n00012346 00000001"},
                {tag: "lone CR", codes: "# off\r00012345 0000270F"},
                {tag: "no-break space", codes: "00012345\u00a00000270F"},
                {tag: "line separator", codes: "0001\u20280002"},
            ]
        }
        function test_untouchedCodesKeepTheirCharacters(data) {
            settings.set("cheats", "codes", data.codes)
            settingsSpy.clear()
            var tab = makeTab("CheatsTab")
            tryVerify(function() { return codeWrites() === 1 }, 2000)
            compare(settings.get("cheats", "codes", ""), data.codes)
        }

        function test_noCodesNoWrite() {
            settings.clearSection("cheats")
            settingsSpy.clear()
            var tab = makeTab("CheatsTab")
            wait(900)
            compare(codeWrites(), 0)
        }

        function test_typingBurstStoredOnce() {
            settings.clearSection("cheats")
            settings.set("cheats", "enabled", true)
            var tab = makeTab("CheatsTab")
            settingsSpy.clear()
            var area = findChild(tab, "cheatCodes")
            area.forceActiveFocus()
            verify(area.activeFocus)
            for (var ch of "0001") { keyClick(ch); wait(100) }
            compare(area.text, "0001")
            compare(codeWrites(), 0)
            tryVerify(function() { return codeWrites() === 1 }, 2000)
            compare(settings.get("cheats", "codes", ""), "0001")
        }

        function test_masterSwitchGreysAndKeepsValues() {
            settings.set("cheats", "enabled", true)
            settings.set("cheats", "god_mode", true)
            settings.set("cheats", "jump_height", 250)
            var tab = makeTab("CheatsTab")
            var group = findChild(tab, "cheatsGroup")
            verify(group.enabled)
            compare(group.opacity, 1)
            var before = testSupport.readFile(testSupport.settingsFile)
            var sw = findChild(findChild(tab, "cheatsEnabled"), "settingSwitch")
            sw.toggle(); sw.toggled()
            verify(!group.enabled)
            compare(group.opacity, 0.45)
            compare(settings.get("cheats", "god_mode", false), true)
            compare(settings.get("cheats", "jump_height", 0), 250)
            sw.toggle(); sw.toggled()
            verify(group.enabled)
            compare(testSupport.readFile(testSupport.settingsFile), before)
        }

        function test_sizeText_data() {
            return [
                {b: 0, t: "0 B"}, {b: 1023, t: "1023 B"}, {b: 1024, t: "1.0 KB"}, {b: 1536, t: "1.5 KB"},
                {b: 1048575, t: "1024.0 KB"}, {b: 1048576, t: "1.0 MB"}, {b: 5 * 1048576 + 524288, t: "5.5 MB"},
            ]
        }
        function test_sizeText(data) {
            var tab = makeTab("SavesTab")
            compare(tab.sizeText(data.b), data.t)
        }

        function saveDir(name) { return saveManager.savesRoot + "/" + name }
        function makeSave(folder, display) {
            verify(testSupport.writeFile(saveDir(folder) + "/SaveMeta.xbx", "Name=" + display + "\n"))
            verify(testSupport.writeFile(saveDir(folder) + "/data.bin", "0123456789"))
        }

        function test_savesListDeleteAndBackup() {
            var tab = makeTab("SavesTab")
            compare(findChild(tab, "savesCount").text, "0 saves")
            verify(!findChild(tab, "savesBackup").enabled)
            verify(findChild(tab, "savesEmpty").visible)

            makeSave("AAAA0001", "<b>Bold</b> <img src=\"http://127.0.0.1:1/x.png\">")
            makeSave("AAAA0002", "Second")
            findChild(tab, "savesRefresh").clicked()
            compare(findChild(tab, "savesCount").text, "2 saves")
            verify(findChild(tab, "savesBackup").enabled)
            waitForItemPolished(tab)
            var list = findChild(tab, "savesList")
            tryVerify(function() { return list.itemAtIndex(1) !== null })
            var names = []
            for (var i = 0; i < list.count; ++i) {
                var item = list.itemAtIndex(i)
                var label = findChild(item, "saveName")
                compare(label.textFormat, Text.PlainText)
                names.push(label.text)
            }
            verify(names.indexOf("<b>Bold</b> <img src=\"http://127.0.0.1:1/x.png\">") !== -1, names)

            // Backup: the status line in the good colour.
            findChild(tab, "savesBackup").clicked()
            var status = findChild(tab, "savesStatus")
            verify(status.text.startsWith("Backed up to "), status.text)
            compare(status.color, Theme.good)

            // Delete "Second" through the dialog: Cancel keeps it, Yes removes it and refreshes.
            var idx = names.indexOf("Second")
            var del = findChild(list.itemAtIndex(idx), "saveDelete")
            del.clicked()
            var dialog = findChild(tab, "saveDeleteDialog")
            tryCompare(dialog, "opened", true)
            dialog.reject()
            tryCompare(dialog, "opened", false)
            verify(testSupport.exists(saveDir("AAAA0002")))
            del.clicked()
            tryCompare(dialog, "opened", true)
            dialog.accept()
            verify(!testSupport.exists(saveDir("AAAA0002")))
            compare(status.text, "Deleted “Second”.")
            compare(status.color, Theme.good)
            compare(findChild(tab, "savesCount").text, "1 save")

            // A refused delete: the folder is already gone.
            tab.target = {name: "Ghost", path: saveDir("AAAA0002")}
            tab.deleteTarget()
            compare(status.text, "Could not delete “Ghost”.")
            compare(status.color, Theme.bad)
        }

        // A save's name is read from its SaveMeta file, which a copied-in save brings along: the line and
        // paragraph separators of UTF-16 stay in the name, and the card still holds it on its one line.
        function utf16le(text) {
            var out = ""
            for (var i = 0; i < text.length; ++i)
                out += String.fromCharCode(text.charCodeAt(i) & 0xff) + String.fromCharCode(text.charCodeAt(i) >> 8)
            return out
        }
        function test_saveNameWithLineSeparatorsStaysOnItsCard_data() {
            return [
                {tag: "line separator", title: "5e9a2001", name: "Line one\u2028Line two"},
                {tag: "four line separators", title: "5e9a2002", name: "a\u2028b\u2028c\u2028d\u2028e"},
                {tag: "paragraph separator", title: "5e9a2003", name: "First\u2029Second\u2028Third"},
            ]
        }
        function test_saveNameWithLineSeparatorsStaysOnItsCard(data) {
            // Each row under a title of its own, so no row sees another's save.
            saveManager.titleId = data.title
            try {
                // UTF-16LE as the game writes it; every byte here is below 0x80, so the text goes through as is.
                verify(testSupport.writeFile(saveDir("DDDD0001") + "/SaveMeta.xbx", utf16le("Name=" + data.name + "\n")))
                var tab = makeTab("SavesTab")
                var list = findChild(tab, "savesList")
                tryVerify(function() { return list.count === 1 && list.itemAtIndex(0) !== null })
                var card = list.itemAtIndex(0)
                var label = findChild(card, "saveName")
                compare(label.text, data.name)
                compare(label.lineCount, 1)
                var top = label.mapToItem(card, 0, 0).y
                verify(top >= 0 && top + label.height <= card.height,
                       "name at " + top + ".." + (top + label.height) + " on a card of " + card.height)
            } finally {
                saveManager.titleId = "7e3f0019"
            }
        }

        function test_a_failedBackupShowsBad() {
            // Another title's saves, so the list of the default title stays empty for the other tests.
            saveManager.titleId = "0badbad0"
            makeSave("BBBB0001", "One")
            // A file where the backups folder must go: the copy cannot start.
            verify(testSupport.writeFile(testSupport.home + "/data/zr4-native/save-backups", "in the way"))
            var tab = makeTab("SavesTab")
            findChild(tab, "savesBackup").clicked()
            var status = findChild(tab, "savesStatus")
            compare(status.text, "Backup failed.")
            compare(status.color, Theme.bad)
            testSupport.removeFile(testSupport.home + "/data/zr4-native/save-backups")
            saveManager.titleId = "7e3f0019"
        }

        function test_openFolderUrlWithHashAndSpace() {
            var weird = testSupport.home + "/odd #dir 100%"
            testSupport.setEnv("XDG_DATA_HOME", weird)
            makeSave("CCCC0001", "Odd")
            var tab = makeTab("SavesTab")
            testSupport.clearOpenedUrls()
            findChild(tab, "savesOpenFolder").clicked()
            testSupport.setEnv("XDG_DATA_HOME", testSupport.home + "/data")
            compare(testSupport.openedUrls.length, 1)
            var url = testSupport.openedUrls[0]
            compare(url, "file://" + encodeURI(weird).replace(/#/g, "%23") + "/zr4-native/saves/E/UDATA/7e3f0019")
            compare(decodeURIComponent(url.substring(7)), weird + "/zr4-native/saves/E/UDATA/7e3f0019")
        }
    }
}
