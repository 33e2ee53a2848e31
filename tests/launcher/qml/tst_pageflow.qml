import QtQuick
import QtTest
import ZR4Launcher

// The window's page flow with the real back-end objects: discs are identified by the real recompiler.
Item {
    id: root
    width: 10
    height: 10

    TestCase {
        id: test
        name: "PageFlow"
        when: windowShown

        property string profiles: ""

        function initTestCase() {
            profiles = testSupport.home + "/profiles-empty"
            verify(testSupport.writeFile(profiles + "/README", "no profiles here"))
        }

        function disc(name) {
            var path = testSupport.home + "/discs/" + name
            verify(testSupport.copyFile(testSupport.demoIso, path))
            return path
        }

        function openWindow(savedPath) {
            settings.isoPath = savedPath
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/Main.qml")
            verify(c.status === Component.Ready, c.errorString())
            var w = createTemporaryObject(c, test)
            verify(w !== null)
            return w
        }
        function settle(w) {
            tryCompare(w, "busy", false, 30000)
        }
        function page(w) {
            return findChild(w, "pageLoader").item
        }

        function test_noSavedDisc() {
            var w = openWindow("")
            compare(w.busy, false)
            wait(200)
            compare(w.identity.ok, undefined)
            compare(page(w).objectName, "setupPage")
            compare(findChild(page(w), "setupHeadline").text, "No disc selected")
            verify(!findChild(page(w), "continueButton").enabled)
        }

        function test_savedDiscReachesTheMainPage() {
            var path = disc("demo.iso")
            var w = openWindow(path)
            tryCompare(w, "ready", true, 30000)
            compare(page(w).objectName, "mainPage")
            compare(w.discNotice, "")
            compare(settings.isoPath, path)
            compare(builder.discSha1, w.identity.xbe_sha1)
            compare(findChild(page(w), "playTitle").text, "zr4 demo")

            // No logo anywhere without an icon; About is a placeholder.
            verify(!findChild(page(w), "playLogo").visible)
            mouseClick(findChild(page(w), "tabAbout"))
            var about = findChild(page(w), "aboutPage")
            tryCompare(about, "visible", true)
            compare(findChild(about, "placeholderName").text, "About")
            compare(findChild(about, "placeholderSubtitle").text, "Coming soon")
            verify(!findChild(about, "placeholderLogo").visible)
        }

        function test_movedDiscIsFoundAndSaved() {
            var copy = testSupport.home + "/home/Downloads/zr4-moved.iso"
            verify(testSupport.copyFile(testSupport.demoIso, copy))
            var w = openWindow(testSupport.home + "/old-place/zr4-moved.iso")
            tryCompare(w, "ready", true, 30000)
            compare(settings.isoPath, copy)
            compare(w.discNotice, "Your disc image had moved; found it at " + copy)
            compare(w.missingPath, "")
            compare(findChild(page(w), "discStatus").text, w.discNotice)
            testSupport.removeFile(copy)
        }

        function test_missingDisc() {
            var gone = testSupport.home + "/gone/zr4-nowhere.iso"
            var w = openWindow(gone)
            settle(w)
            compare(w.missingPath, gone)
            compare(page(w).objectName, "setupPage")
            compare(findChild(page(w), "setupHeadline").text, "Could not read this disc")
            verify(findChild(page(w), "setupDetails").text !== "")
            verify(Qt.colorEqual(findChild(page(w), "setupInstruction").color, Theme.bad))
            compare(settings.isoPath, gone)
        }

        function test_supportedChoiceOnTheSetupPageIsSaved() {
            var gone = testSupport.home + "/gone/zr4-nowhere.iso"
            var w = openWindow(gone)
            settle(w)
            var path = disc("chosen.iso")
            page(w).pathChosen(path)
            compare(w.missingPath, "")
            tryCompare(w, "ready", true, 30000)
            // Saved once the change of page has settled.
            tryCompare(settings, "isoPath", path, 5000)
            compare(page(w).objectName, "mainPage")
        }

        function test_playTabCandidates() {
            var saved = disc("demo.iso")
            var w = openWindow(saved)
            tryCompare(w, "ready", true, 30000)
            var main = page(w)

            // Not supported: the exact sentence, and nothing else changes.
            var other = disc("other.iso")
            testSupport.setEnv("ZR4_PROFILES", profiles)
            w.tryDisc(other)
            compare(w.checkingCandidate, true)
            compare(findChild(main, "discStatus").text, "Checking disc…")
            settle(w)
            testSupport.setEnv("ZR4_PROFILES", testSupport.profilesDir)
            compare(w.discError, other + " is not a supported ZR4 disc (zr4 demo). Still using the previous disc.")
            compare(settings.isoPath, saved)
            compare(w.pendingPath, saved)
            compare(w.identity.supported, true)
            compare(page(w), main, "the main page stays")

            // Unreadable.
            w.tryDisc("/nonexistent/zr4-y.iso")
            settle(w)
            verify(w.discError.indexOf("Could not read /nonexistent/zr4-y.iso: ") === 0, w.discError)
            verify(/\. Still using the previous disc\.$|: .+ Still using the previous disc\.$/.test(w.discError), w.discError)
            compare(settings.isoPath, saved)

            // The same path: nothing at all.
            w.tryDisc(saved)
            compare(w.busy, false)
            compare(w.checkingCandidate, false)
            verify(w.discError !== "")

            // Supported: saved, with the good news.
            w.tryDisc(other)
            settle(w)
            compare(settings.isoPath, other)
            compare(w.discNotice, "Now playing from " + other)
            compare(w.discError, "")
            compare(page(w), main)
        }

        // A disc copied over the saved one while the launcher is open, then built: the builder takes the
        // built disc's hash (as a successful build leaves it), and the window identifies the disc again, on
        // the main page it stays on, so the Online tab offers the build now there. A disc now there that no
        // profile supports is shown as a restart would show it.
        function test_replacedDiscIsIdentifiedAgainAfterItsBuild() {
            var demoXbe = testSupport.demoIso.replace(/demo\.iso$/, "demo.xbe")
            var folder = testSupport.home + "/discs/replaced-folder"
            var xbe = folder + "/default.xbe"
            verify(testSupport.copyFile(demoXbe, xbe))
            var demoSha = testSupport.sha1Of(xbe)
            var demoProfile = testSupport.readFile(testSupport.profilesDir + "/" + demoSha + ".toml")
            verify(demoProfile.indexOf(demoSha) > 0)
            var twoProfiles = testSupport.home + "/profiles-two"
            verify(testSupport.writeFile(twoProfiles + "/" + demoSha + ".toml", demoProfile))
            testSupport.setEnv("ZR4_PROFILES", twoProfiles)
            try {
                var w = openWindow(folder)
                tryCompare(w, "ready", true, 30000)
                var main = page(w)
                var online = findChild(main, "onlineTab")
                compare(online.build.split(":")[0], demoSha)

                verify(testSupport.appendFile(xbe, "a newer build of the game\n"))
                var newSha = testSupport.sha1Of(xbe)
                verify(newSha !== demoSha)
                verify(testSupport.writeFile(twoProfiles + "/" + newSha + ".toml", demoProfile.split(demoSha).join(newSha)))
                builder.discSha1 = newSha
                tryVerify(function() { return w.identity.xbe_sha1 === newSha }, 30000, w.identity.xbe_sha1)
                compare(page(w), main)
                compare(online.build.split(":")[0], newSha)
                compare(w.busy, false)
                compare(settings.isoPath, folder)

                verify(testSupport.appendFile(xbe, "a game no profile knows\n"))
                var unknownSha = testSupport.sha1Of(xbe)
                builder.discSha1 = unknownSha
                tryVerify(function() { return w.identity.xbe_sha1 === unknownSha }, 30000, w.identity.xbe_sha1)
                compare(w.identity.supported, false)
                tryCompare(page(w), "objectName", "setupPage")
                compare(settings.isoPath, folder)
            } finally {
                testSupport.setEnv("ZR4_PROFILES", testSupport.profilesDir)
            }
        }

        // A refused disc is named as it is: a "%2" in a (percent-encoded) file name is not a place for the
        // title or the error to go.
        function test_refusedCandidateKeepsItsName_data() {
            return [
                {tag: "not supported", copy: true, name: "Game%2C%20USA.iso",
                 sentence: " is not a supported ZR4 disc (zr4 demo). Still using the previous disc."},
                {tag: "unreadable", copy: false, name: "gone%2Fzr4%1.iso", sentence: null},
            ]
        }
        function test_refusedCandidateKeepsItsName(data) {
            var saved = disc("demo.iso")
            var w = openWindow(saved)
            tryCompare(w, "ready", true, 30000)
            var path = data.copy ? disc(data.name) : testSupport.home + "/nowhere/" + data.name
            testSupport.setEnv("ZR4_PROFILES", profiles)
            w.tryDisc(path)
            settle(w)
            testSupport.setEnv("ZR4_PROFILES", testSupport.profilesDir)
            if (data.sentence !== null) {
                compare(w.discError, path + data.sentence)
            } else {
                var start = "Could not read " + path + ": "
                compare(w.discError.substring(0, start.length), start)
                verify(/ Still using the previous disc\.$/.test(w.discError), w.discError)
            }
            compare(findChild(page(w), "discStatus").text, w.discError)
            compare(settings.isoPath, saved)
        }
    }
}
