import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrane.theme

// The desktop share sheet, shown through the view's host: a file with
// "Save a copy…", "Open folder" and "Copy path", or a text with "Copy".
AppDialog {
    id: sheet

    required property QtObject model

    title: sheet.model && sheet.model.subject !== "" ? sheet.model.subject : "Share"
    width: Math.min(parent ? parent.width - 32 : 480, 480)

    ColumnLayout {
        width: parent ? parent.width : implicitWidth
        spacing: 12

        Image {
            objectName: "share-sheet-preview"
            visible: source.toString() !== "" && status === Image.Ready
            source: sheet.model ? sheet.model.imagePreview : ""
            asynchronous: true
            fillMode: Image.PreserveAspectFit
            sourceSize.width: 480
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? Math.min(240, implicitHeight) : 0
        }
        Label {
            objectName: "share-sheet-file"
            visible: sheet.model && sheet.model.hasFile
            text: sheet.model ? sheet.model.fileName : ""
            textFormat: Text.PlainText
            font: sheet.themeData.text.titleSmall.font
            color: sheet.themeData.scheme.onSurface
            wrapMode: Text.WrapAnywhere
            Layout.fillWidth: true
        }
        Label {
            objectName: "share-sheet-text"
            visible: text !== ""
            text: sheet.model ? sheet.model.text : ""
            textFormat: Text.PlainText
            font: sheet.themeData.text.bodyMedium.font
            color: sheet.themeData.scheme.onSurfaceVariant
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Label {
            objectName: "share-sheet-status"
            visible: text !== ""
            text: sheet.model ? sheet.model.status : ""
            textFormat: Text.PlainText
            font: sheet.themeData.text.bodySmall.font
            color: sheet.themeData.scheme.primary
            wrapMode: Text.WrapAnywhere
            Layout.fillWidth: true
        }
        Flow {
            spacing: 8
            Layout.fillWidth: true
            StyledButton {
                objectName: "share-save-copy"
                visible: sheet.model && sheet.model.hasFile
                kind: "filled"
                text: "Save a copy…"
                onClicked: sheet.model.saveCopy()
            }
            StyledButton {
                objectName: "share-open-folder"
                visible: sheet.model && sheet.model.hasFile
                kind: "outlined"
                text: "Open folder"
                onClicked: sheet.model.openFolder()
            }
            StyledButton {
                objectName: "share-copy-path"
                visible: sheet.model && sheet.model.hasFile
                kind: "outlined"
                text: "Copy path"
                onClicked: sheet.model.copyPath()
            }
            StyledButton {
                objectName: "share-copy-text"
                visible: sheet.model && !sheet.model.hasFile
                kind: "filled"
                text: "Copy"
                onClicked: sheet.model.copyText()
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "share-close"
            text: "Close"
            onClicked: sheet.close()
        }
    }

    // Our own save chooser, where the desktop has none: shown from here,
    // since the view shows one hosted dialog at a time and this sheet is it.
    Loader {
        objectName: "share-save-chooser"
        active: sheet.model !== null && sheet.model.saveChooser !== null
        sourceComponent: FileChooserDialog {
            parent: sheet.parent
            model: sheet.model.saveChooser
            Component.onCompleted: open()
        }
    }
}
