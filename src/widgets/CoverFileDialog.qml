import QtQuick
import QtQuick.Dialogs

// The file dialog of the desktop cover picker, shown through the view's
// host like any hosted dialog: it tells its model what was chosen and says
// `closed` however it ended.
Item {
    id: root

    required property QtObject model

    signal closed()

    function open() { dialog.open() }
    function close() {
        if (dialog.visible)
            dialog.close()
    }

    FileDialog {
        id: dialog
        objectName: "cover-file-dialog"
        title: "Choose a cover photo"
        fileMode: FileDialog.OpenFile
        nameFilters: root.model ? root.model.nameFilters : []
        onAccepted: {
            if (root.model)
                root.model.choose(selectedFile)
            root.closed()
        }
        onRejected: root.closed()
    }
}
