import QtQuick
import QtTest
import ZR4Launcher

Item {
    id: root
    width: 900
    height: 700

    TestCase {
        id: test
        name: "SetupPage"
        when: windowShown

        function makePage(props) {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/SetupPage.qml")
            verify(c.status === Component.Ready, c.errorString())
            props.width = 900
            props.height = 700
            var page = createTemporaryObject(c, root, props)
            waitForItemPolished(page)
            return page
        }

        function test_headlineAndDetails_data() {
            return [
                {tag: "no result", identity: {}, busy: false, headline: "No disc selected", details: null,
                 color: Theme.text, border: Theme.panelBorder, cont: false},
                {tag: "no ok key", identity: {title: "X", supported: true}, busy: false, headline: "No disc selected",
                 details: null, color: Theme.text, border: Theme.panelBorder, cont: false},
                {tag: "busy", identity: {ok: true, supported: true, title: "X"}, busy: true, headline: "Checking disc…",
                 details: null, color: Theme.good, border: Theme.good, cont: false},
                {tag: "unreadable", identity: {ok: false, error: "cannot open /x.iso"}, busy: false,
                 headline: "Could not read this disc", details: "cannot open /x.iso", color: Theme.bad, border: Theme.bad, cont: false},
                {tag: "not supported", identity: {ok: true, supported: false, title: "T", title_id: "7e3f0019",
                 profile: "1.02", source: "iso"}, busy: false, headline: "T — not supported",
                 details: "Title ID 7e3f0019 · Version 1.02 · Source iso", color: Theme.bad, border: Theme.bad, cont: false},
                {tag: "supported, no profile, no title", identity: {ok: true, supported: true, source: "folder"},
                 busy: false, headline: "Unknown title — supported", details: "Title ID ? · Version unknown · Source folder",
                 color: Theme.good, border: Theme.good, cont: true},
                {tag: "profile name with per-cent signs", identity: {ok: true, supported: true, title: "T",
                 title_id: "7e3f0019", profile: "100%3 edition %1", source: "iso"}, busy: false,
                 headline: "T — supported", details: "Title ID 7e3f0019 · Version 100%3 edition %1 · Source iso",
                 color: Theme.good, border: Theme.good, cont: true},
            ]
        }
        function test_headlineAndDetails(data) {
            var page = makePage({identity: data.identity, busy: data.busy, chosenPath: "/x.iso"})
            var headline = findChild(page, "setupHeadline")
            compare(headline.text, data.headline)
            compare(Qt.colorEqual(headline.color, data.color), true, "headline colour " + headline.color)
            var details = findChild(page, "setupDetails")
            compare(details.visible, data.details !== null)
            if (data.details !== null)
                compare(details.text, data.details)
            tryVerify(function() { return Qt.colorEqual(findChild(page, "setupStatusCard").border.color, data.border) }, 3000)
            compare(findChild(page, "continueButton").enabled, data.cont)
            compare(findChild(page, "setupPath").text, "/x.iso")
        }

        function test_missingDiscInstruction() {
            var page = makePage({missingPath: "/gone.iso"})
            var text = findChild(page, "setupInstruction")
            verify(text.text.indexOf("isn't at its saved place any more") >= 0)
            verify(Qt.colorEqual(text.color, Theme.bad))
            page.missingPath = ""
            verify(text.text.indexOf("Type or paste") === 0)
        }

        function test_typedPathIsCleanedAndEmitted_data() {
            return [
                {tag: "quoted tilde", typed: "'~/games/../disc.iso'", emitted: testSupport.home + "/home/disc.iso"},
                {tag: "file URL", typed: "file:///tmp/a%20b.iso", emitted: "/tmp/a b.iso"},
                {tag: "blank", typed: "   ", emitted: null},
                {tag: "empty quotes", typed: "\"\"", emitted: null},
            ]
        }
        function test_typedPathIsCleanedAndEmitted(data) {
            var page = makePage({})
            var spy = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"pathChosen\" }", test)
            spy.target = page
            var field = findChild(page, "discPathField")
            field.text = data.typed
            field.forceActiveFocus()
            keyClick(Qt.Key_Return)
            if (data.emitted === null) {
                compare(spy.count, 0)
                compare(field.text, data.typed)
            } else {
                compare(spy.count, 1)
                compare(spy.signalArguments[0][0], data.emitted)
                compare(field.text, data.emitted)
            }
        }

        function test_useButtonFollowsTheText() {
            var page = makePage({chosenPath: "/tmp/d.iso"})
            var use = findChild(page, "discUseButton")
            var field = findChild(page, "discPathField")
            compare(field.text, "/tmp/d.iso")
            verify(!use.visible)
            field.text = "/tmp/e.iso"
            verify(use.visible)
            field.text = " /tmp/d.iso "
            verify(!use.visible)
            page.busy = true
            verify(!field.enabled)
            verify(!findChild(page, "discBrowseButton").enabled)
        }
    }
}
