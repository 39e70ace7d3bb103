import QtQuick
import QtQuick.Dialogs

// The desktop file picker's dialog, shown through the view's host like any
// hosted dialog: a file of the model's types or a folder; it tells the model
// what was chosen and says `closed` however it ended.
Item {
    id: root

    required property QtObject model

    signal closed()

    function open() {
        if (root.model && root.model.folder)
            folderDialog.open()
        else
            fileDialog.open()
    }
    function close() {
        if (fileDialog.visible)
            fileDialog.close()
        if (folderDialog.visible)
            folderDialog.close()
    }

    FileDialog {
        id: fileDialog
        objectName: "file-picker-dialog"
        title: root.model ? root.model.title : ""
        fileMode: FileDialog.OpenFile
        nameFilters: root.model ? root.model.nameFilters : []
        onAccepted: {
            if (root.model)
                root.model.choose(selectedFile)
            root.closed()
        }
        onRejected: root.closed()
    }

    FolderDialog {
        id: folderDialog
        objectName: "folder-picker-dialog"
        title: root.model ? root.model.title : ""
        acceptLabel: root.model ? root.model.acceptLabel : ""
        onAccepted: {
            if (root.model)
                root.model.choose(selectedFolder)
            root.closed()
        }
        onRejected: root.closed()
    }
}
