import QtQuick
import QtTest
import ZR4Launcher

Item {
    id: root
    width: 700
    height: 600

    TestCase {
        id: test
        name: "ErrorBox"
        when: windowShown

        function makeBox(props) {
            var c = Qt.createComponent("qrc:/qt/qml/ZR4Launcher/qml/ErrorBox.qml")
            verify(c.status === Component.Ready, c.errorString())
            props.width = 560
            var box = createTemporaryObject(c, root, props)
            waitForItemPolished(box)
            return box
        }

        function test_copiedReport_data() {
            return [
                {tag: "everything", details: "D1\nD2", logPath: "/tmp/l.log",
                 report: "T\nM\nLog: /tmp/l.log\n\nD1\nD2"},
                {tag: "no details, no log", details: "", logPath: "", report: "T\nM"},
                {tag: "log only", details: "", logPath: "/tmp/l.log", report: "T\nM\nLog: /tmp/l.log"},
            ]
        }
        function test_copiedReport(data) {
            var box = makeBox({title: "T", message: "M", details: data.details, logPath: data.logPath})
            mouseClick(findChild(box, "errorCopyButton"))
            compare(testSupport.clipboardText(), data.report)
            compare(findChild(box, "errorDetailsButton").visible, data.details !== "")
            compare(findChild(box, "errorOpenLogButton").visible, data.logPath !== "")
            compare(findChild(box, "errorLogLine").visible, data.logPath !== "")
        }

        function test_copiedLabelLastsTwoSecondsAfterTheLastClick() {
            var box = makeBox({title: "T", message: "M"})
            var copy = findChild(box, "errorCopyButton")
            compare(copy.text, "Copy details")
            mouseClick(copy)
            compare(copy.text, "Copied")
            wait(1500)
            mouseClick(copy)
            wait(1000)
            compare(copy.text, "Copied", "2.5 s after the first click, 1 s after the second")
            tryCompare(copy, "text", "Copy details", 3000)
        }

        function test_openLogHandsAFileUrl_data() {
            return [
                {tag: "space", path: "/tmp/a b.log", url: "file:///tmp/a%20b.log"},
                {tag: "hash and question mark", path: "/tmp/x#1?.log", url: "file:///tmp/x%231%3F.log"},
            ]
        }
        function test_openLogHandsAFileUrl(data) {
            testSupport.clearOpenedUrls()
            var box = makeBox({title: "T", message: "M", logPath: data.path})
            mouseClick(findChild(box, "errorOpenLogButton"))
            compare(testSupport.openedUrls, [data.url])
        }

        function test_detailsAreaAndExpansion() {
            var lines = []
            for (var i = 0; i < 60; ++i)
                lines.push("line " + i)
            var box = makeBox({title: "T", message: "M", details: lines.join("\n"), logPath: "/tmp/l.log"})
            var area = findChild(box, "errorDetailsArea")
            verify(!area.visible)
            var toggle = findChild(box, "errorDetailsButton")
            compare(toggle.text, "Show details")
            mouseClick(toggle)
            compare(toggle.text, "Hide details")
            verify(area.visible)
            tryVerify(function() { return area.height === 140 }, 2000, "height " + area.height)
            // A new failure keeps the box open.
            box.message = "M2"
            box.details = "new details"
            verify(box.expanded)
            verify(area.visible)
            compare(findChild(box, "errorDetails").text, "new details")
        }

        function test_textsArePlain() {
            var box = makeBox({title: "<b>T</b>", message: "<img src='http://127.0.0.1:9/x.png'>M"})
            var message = findChild(box, "errorMessage")
            compare(message.textFormat, Text.PlainText)
            compare(findChild(box, "errorTitle").textFormat, Text.PlainText)
            verify(message.implicitWidth > 100, "the markup is shown as characters")
        }

        function test_dismissSignal() {
            var box = makeBox({title: "T", message: "M"})
            var spy = createTemporaryQmlObject("import QtTest; SignalSpy { signalName: \"dismissed\" }", test)
            spy.target = box
            mouseClick(findChild(box, "errorDismissButton"))
            compare(spy.count, 1)
        }
    }
}
