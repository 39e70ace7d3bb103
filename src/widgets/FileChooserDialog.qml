import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veltrane.theme

// Our own file and folder chooser (FileChooserDialogModel), for desktops
// without a chooser of their own: the path field, the way up, the folder's
// entries as named rows that arrows, Return and the accessible press reach,
// a save's file name, and the accepting button, which in a folder chooser
// takes the folder on show. Shown through the view's host, or inside the
// dialog that asked (the share sheet); closing it any way without a choice
// cancels.
AppDialog {
    id: chooser

    required property QtObject model

    objectName: "file-chooser-dialog"
    title: chooser.model ? chooser.model.title : ""
    width: Math.min(parent ? parent.width - 32 : 640, 640)

    readonly property bool hasFileRow: list.currentIndex >= 0 && list.currentItem !== null
                                       && !list.currentItem.isFolder

    onOpened: {
        if (chooser.model && chooser.model.saveMode) {
            nameField.forceActiveFocus()
            const dot = nameField.text.indexOf(".")
            nameField.select(0, dot > 0 ? dot : nameField.text.length)
        } else {
            list.forceActiveFocus()
        }
    }
    onClosed: if (chooser.model) chooser.model.cancel()

    Connections {
        target: chooser.model
        function onFolderChanged() {
            pathField.text = chooser.model.folder
            list.currentIndex = list.count > 0 ? 0 : -1
            list.positionViewAtBeginning()
        }
    }

    ColumnLayout {
        width: parent ? parent.width : implicitWidth
        spacing: 8

        RowLayout {
            spacing: 4
            Layout.fillWidth: true

            IconButton {
                objectName: "file-chooser-up"
                label: "Up to the parent folder"
                enabled: chooser.model && chooser.model.canGoUp
                icon.source: "qrc:/assets/icons/arrow_back.svg"
                // The back arrow turned to point up.
                rotation: 90
                onClicked: chooser.model.up()
            }
            LabelledField {
                id: pathField
                objectName: "file-chooser-path"
                label: chooser.model && chooser.model.folderMode ? "Folder path" : "Folder or file path"
                text: chooser.model ? chooser.model.folder : ""
                inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                Layout.fillWidth: true
                onAccepted: chooser.model.goTo(text)
                Keys.onEscapePressed: event => {
                    // Escape first undoes a typed path, then closes.
                    if (text !== chooser.model.folder) {
                        text = chooser.model.folder
                        event.accepted = true
                    } else {
                        event.accepted = false
                    }
                }
            }
        }

        Rectangle {
            color: "transparent"
            border.width: 1
            border.color: chooser.themeData.divider.color
            radius: 4
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(160, Math.min(360, (chooser.parent ? chooser.parent.height : 700) - 360))

            ListView {
                id: list
                objectName: "file-chooser-list"
                anchors.fill: parent
                anchors.margins: 1
                clip: true
                model: chooser.model ? chooser.model.entries : null
                keyNavigationEnabled: true
                highlightMoveDuration: 0
                activeFocusOnTab: true
                currentIndex: count > 0 ? 0 : -1
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                Accessible.role: Accessible.List
                Accessible.name: chooser.model ? "Contents of " + chooser.model.folder : ""

                Keys.onReturnPressed: chooser.model.activate(currentIndex)
                Keys.onEnterPressed: chooser.model.activate(currentIndex)
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Backspace
                            || (event.key === Qt.Key_Up && (event.modifiers & Qt.AltModifier))) {
                        chooser.model.up()
                        event.accepted = true
                    }
                }

                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string name
                    required property bool isFolder
                    required property string accessibleName
                    readonly property bool current: ListView.isCurrentItem

                    objectName: "file-chooser-row-" + index
                    width: ListView.view.width
                    height: 40
                    color: row.current ? Qt.alpha(chooser.themeData.scheme.primary, 0.13) : "transparent"
                    Accessible.role: Accessible.ListItem
                    Accessible.name: row.accessibleName
                    Accessible.selected: row.current
                    Accessible.selectable: true
                    Accessible.focusable: true
                    Accessible.focused: row.current && list.activeFocus
                    Accessible.onPressAction: chooser.model.activate(row.index)

                    Image {
                        x: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        sourceSize: Qt.size(20, 20)
                        source: row.isFolder ? "qrc:/assets/icons/folder_outlined.svg"
                                             : "qrc:/assets/icons/page_outlined.svg"
                        Accessible.ignored: true
                    }
                    Text {
                        textFormat: Text.PlainText
                        x: 44
                        width: parent.width - x - 12
                        anchors.verticalCenter: parent.verticalCenter
                        text: row.name
                        elide: Text.ElideMiddle
                        font: chooser.themeData.text.bodyMedium.font
                        color: chooser.themeData.scheme.onSurface
                        Accessible.ignored: true
                    }
                    FocusRing {
                        themeData: chooser.themeData
                        shown: row.current && list.activeFocus
                        outset: -2
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            list.currentIndex = row.index
                            list.forceActiveFocus()
                            if (row.isFolder || chooser.model.saveMode)
                                chooser.model.activate(row.index)
                        }
                        onDoubleClicked: if (!row.isFolder) chooser.model.activate(row.index)
                    }
                }
            }

            Text {
                textFormat: Text.PlainText
                objectName: "file-chooser-empty"
                visible: list.count === 0
                anchors.centerIn: parent
                width: parent.width - 32
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: chooser.model && chooser.model.folderMode ? "No folders in this folder."
                                                                : "Nothing to choose in this folder."
                font: chooser.themeData.text.bodyMedium.font
                color: chooser.themeData.scheme.onSurfaceVariant
            }
        }

        LabelledField {
            id: nameField
            objectName: "file-chooser-name"
            visible: chooser.model && chooser.model.saveMode
            label: "File name"
            text: chooser.model ? chooser.model.fileName : ""
            Layout.fillWidth: true
            onTextEdited: chooser.model.fileName = text
            onAccepted: chooser.model.accept(-1)
        }

        Text {
            textFormat: Text.PlainText
            objectName: "file-chooser-filter"
            visible: text !== ""
            text: chooser.model && chooser.model.filterText !== "" ? "Shows: " + chooser.model.filterText : ""
            font: chooser.themeData.text.bodySmall.font
            color: chooser.themeData.scheme.onSurfaceVariant
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        Text {
            textFormat: Text.PlainText
            objectName: "file-chooser-message"
            visible: text !== ""
            text: chooser.model ? chooser.model.message : ""
            font: chooser.themeData.text.bodySmall.font
            color: chooser.themeData.scheme.error
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "file-chooser-cancel"
            text: "Cancel"
            onClicked: chooser.model.cancel()
        }
        StyledButton {
            objectName: "file-chooser-accept"
            kind: "filled"
            text: chooser.model ? chooser.model.acceptLabel : ""
            // A folder chooser takes the folder on show; a file chooser a file row.
            enabled: chooser.model && (chooser.model.folderMode || chooser.model.saveMode || chooser.hasFileRow)
            onClicked: chooser.model.accept(list.currentIndex)
        }
    }
}
