import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Window
import ZR4Launcher

// The launcher's only window. It owns the latest disc identification, which decides the page: the setup
// page until a saved disc is identified as supported, then the main page.
ApplicationWindow {
    id: window
    width: 1100
    height: 720
    minimumWidth: 800
    minimumHeight: 560
    visible: true
    title: "ZR4 Native Launcher"
    color: Theme.background

    property var identity: ({})
    property bool busy: false
    property string pendingPath: settings.isoPath
    property string missingPath: ""
    property bool acceptIfSupported: false
    property bool checkingCandidate: false
    property bool reidentifying: false
    property string discNotice: ""
    property string discError: ""
    readonly property bool ready: settings.isoPath !== "" && identity.ok === true && identity.supported === true

    palette.window: Theme.background
    palette.windowText: Theme.text
    palette.base: "#1b2029"
    palette.alternateBase: "#222833"
    palette.text: Theme.text
    palette.button: "#262c38"
    palette.buttonText: Theme.text
    palette.highlight: Theme.accent
    palette.highlightedText: "#101010"
    palette.placeholderText: Theme.textDim
    palette.mid: "#3a4150"
    palette.dark: "#11141a"
    palette.light: "#3a4150"
    palette.midlight: "#2f3542"
    palette.shadow: "#000000"
    palette.toolTipBase: "#262c38"
    palette.toolTipText: Theme.text

    function identify(path) {
        reidentifying = false
        pendingPath = path
        busy = true
        identity = ({})
        identifier.identify(path)
    }

    function checkSavedDisc() {
        var saved = settings.isoPath
        if (saved === "")
            return
        if (identifier.exists(saved)) {
            identify(saved)
            return
        }
        var found = identifier.findMoved(saved)
        if (found !== "") {
            acceptIfSupported = true
            identify(found)
            return
        }
        missingPath = saved
        identify(saved)
    }

    function tryDisc(path) {
        if (path === settings.isoPath)
            return
        discNotice = ""
        discError = ""
        reidentifying = false
        checkingCandidate = true
        pendingPath = path
        busy = true
        identifier.identify(path)
    }

    // %1 and %2 filled in one pass: arg() after arg() would take a "%2" or "%1" inside the file name,
    // which the first one brought in, for the place of the second.
    function fillIn(text, first, second) {
        return text.replace(/%([12])/g, function(all, n) { return n === "1" ? first : second })
    }

    function onIdentified(result) {
        busy = false
        var good = result.ok === true && result.supported === true
        if (checkingCandidate) {
            checkingCandidate = false
            if (good) {
                identity = result
                settings.isoPath = pendingPath
                discNotice = qsTr("Now playing from %1").arg(pendingPath)
            } else {
                var first = result.ok === true
                    ? fillIn(qsTr("%1 is not a supported ZR4 disc (%2)."), pendingPath, result.title ? result.title : qsTr("unknown title"))
                    : fillIn(qsTr("Could not read %1: %2"), pendingPath, result.error ? result.error : qsTr("unknown error"))
                discError = first + " " + qsTr("Still using the previous disc.")
                pendingPath = settings.isoPath
            }
            return
        }
        if (reidentifying) {
            // A disc that cannot be read now keeps the window as it was: the build has just read it.
            reidentifying = false
            if (result.ok === true)
                identity = result
            return
        }
        identity = result
        if (acceptIfSupported) {
            acceptIfSupported = false
            if (good) {
                settings.isoPath = pendingPath
                discNotice = qsTr("Your disc image had moved; found it at %1").arg(pendingPath)
                missingPath = ""
            }
        }
    }

    // The builder judges the library against the disc in use: it learns the identified disc's
    // executable hash, and re-checks whenever the saved disc changes, so Play never runs a library
    // built from another disc.
    function syncBuilder() {
        if (!ready)
            return
        builder.discSha1 = identity.xbe_sha1 ? identity.xbe_sha1 : ""
    }

    // A supported disc chosen on the setup page while an older path is saved is kept once the main page
    // shows, so Build and Play use it and not the old, missing one.
    function keepChosenDisc() {
        if (ready && !checkingCandidate && pendingPath !== "" && pendingPath !== settings.isoPath)
            settings.isoPath = pendingPath
    }
    onReadyChanged: {
        // After the change has settled: the save itself feeds `ready`.
        Qt.callLater(keepChosenDisc)
        syncBuilder()
    }
    onIdentityChanged: syncBuilder()

    Connections {
        target: identifier
        function onFinished(result) { window.onIdentified(result) }
    }
    // A build from a disc copied over the saved one while the launcher was open: the builder takes the
    // built disc's hash, and the window identifies the saved disc again, so its title and the Online tab's
    // build string are those of the disc now there. Quietly: the main page stays while it runs.
    Connections {
        target: builder
        function onDiscSha1Changed() {
            var known = window.identity.xbe_sha1 ? window.identity.xbe_sha1 : ""
            if (!window.ready || window.busy || window.reidentifying || builder.discSha1 === "" || known === ""
                    || builder.discSha1.toLowerCase() === known.toLowerCase())
                return
            window.reidentifying = true
            identifier.identify(settings.isoPath)
        }
    }
    Connections {
        target: settings
        function onIsoPathChanged() {
            window.syncBuilder()
            builder.refresh()
        }
    }
    Connections {
        target: game
        function onRunningChanged() {
            if (game.running) {
                window.hide()
            } else {
                window.show()
                window.raise()
                window.requestActivate()
                builder.refresh()
            }
        }
    }

    Image {
        id: backdrop
        objectName: "backdrop"
        anchors.fill: parent
        source: "qrc:/qt/qml/ZR4Launcher/assets/background-default.svg"
        sourceSize.width: 1920
        sourceSize.height: 1080
        fillMode: Image.PreserveAspectCrop
    }

    Loader {
        id: pageLoader
        objectName: "pageLoader"
        anchors.fill: parent
        sourceComponent: window.ready ? mainPage : setupPage
    }

    Component {
        id: setupPage
        SetupPage {
            objectName: "setupPage"
            blurSource: backdrop
            identity: window.identity
            busy: window.busy
            chosenPath: window.pendingPath
            missingPath: window.missingPath
            onPathChosen: function(p) {
                window.missingPath = ""
                window.identify(p)
            }
            onContinueClicked: {
                settings.isoPath = window.pendingPath
                window.discNotice = ""
            }
        }
    }
    Component {
        id: mainPage
        MainPage {
            objectName: "mainPage"
            blurSource: backdrop
            gameTitle: window.identity.title ? window.identity.title : ""
            logoSource: artLogo
            xbeSha1: window.identity.xbe_sha1 ? window.identity.xbe_sha1 : ""
            discPath: settings.isoPath
            discNotice: window.discNotice
            discError: window.discError
            discBusy: window.checkingCandidate
            onDiscChosen: function(p) { window.tryDisc(p) }
        }
    }

    Component.onCompleted: checkSavedDisc()
}
