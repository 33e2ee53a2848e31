import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import ZR4Launcher

// Where the player's disc is: a typed path, a disc image from a file dialog or an extracted folder.
// Hands a clean local path to its user, which identifies it.
RowLayout {
    id: root
    property string path: ""
    property bool busy: false
    signal chosen(string path)

    spacing: 8

    function apply(p) {
        var local = identifier.normalizePath(p)
        if (local === "")
            return
        field.text = local
        chosen(local)
    }
    onPathChanged: field.text = path

    TextField {
        id: field
        objectName: "discPathField"
        Layout.fillWidth: true
        enabled: !root.busy
        text: root.path
        placeholderText: qsTr("Path to your ZR4 disc image (.iso) or extracted disc folder")
        selectByMouse: true
        onAccepted: root.apply(text)
    }
    Button {
        objectName: "discUseButton"
        text: qsTr("Use")
        visible: field.text.trim() !== "" && identifier.normalizePath(field.text) !== root.path
        enabled: !root.busy
        onClicked: root.apply(field.text)
    }
    AccentButton {
        objectName: "discBrowseButton"
        text: qsTr("Browse…")
        enabled: !root.busy
        onClicked: {
            fileDialog.currentFolder = identifier.folderUrlOf(root.path)
            fileDialog.open()
        }
    }
    Button {
        objectName: "discFolderButton"
        text: qsTr("Folder…")
        enabled: !root.busy
        onClicked: {
            folderDialog.currentFolder = identifier.folderUrlOf(root.path)
            folderDialog.open()
        }
    }
    FileDialog {
        id: fileDialog
        title: qsTr("Select your ZR4 disc image")
        nameFilters: [qsTr("Disc images (*.iso *.ISO)"), qsTr("All files (*)")]
        onAccepted: root.apply(identifier.toLocalPath(selectedFile))
    }
    FolderDialog {
        id: folderDialog
        title: qsTr("Select your extracted ZR4 disc folder")
        onAccepted: root.apply(identifier.toLocalPath(selectedFolder))
    }
}
