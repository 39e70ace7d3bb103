import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.shelf

// The five text filters and three switches of a shelf. The screen model
// notes the library on open() and decides on close whether anything applies.
Dialog {
    id: dialog

    property ShelfScreenModel screen: null
    property int token: 0
    property bool applied: false

    readonly property var themeData: AppTheme.current

    function start() {
        const values = screen.beginFilterDialog()
        token = values.token
        applied = false
        author.text = values.author
        genre.text = values.genre
        shelf.text = values.shelfName
        location.text = values.physicalLocation
        tag.text = values.tag
        unvalued.checked = values.unvalued
        noCover.checked = values.noCover
        loaned.checked = values.loaned
        open()
    }

    objectName: "shelf-filter-dialog"
    title: "Filter shelf"
    modal: true
    Material.theme: AppTheme.current.dark ? Material.Dark : Material.Light
    Material.accent: themeData.scheme.primary
    Overlay.modal: Rectangle { color: AppTheme.current.accent.scrim }
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 420, 420)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    // Keys go to the dialog while it is open, starting in its first field,
    // and back to where they were afterwards.
    focus: true
    // Not on opened: that comes after the opening animation, when the user
    // may have moved on already.
    onAboutToShow: Qt.callLater(() => {
        if (visible)
            contentItem.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason)
    })

    FocusReturn { target: dialog }
    background: Rectangle {
        radius: dialog.themeData.dialog.radius
        color: dialog.themeData.dialog.background
    }

    onClosed: {
        if (screen && token !== 0) {
            screen.finishFilterDialog(token, applied, {
                author: author.text, genre: genre.text, shelfName: shelf.text,
                physicalLocation: location.text, tag: tag.text,
                unvalued: unvalued.checked, noCover: noCover.checked, loaned: loaned.checked
            })
        }
        token = 0
    }

    contentItem: ScrollView {
        id: scroll
        clip: true
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 8

            TextField { id: author; objectName: "filter-author"; Layout.fillWidth: true; placeholderText: "Author contains"; Accessible.name: placeholderText }
            TextField { id: genre; objectName: "filter-genre"; Layout.fillWidth: true; placeholderText: "Genre contains"; Accessible.name: placeholderText }
            TextField { id: shelf; objectName: "filter-shelf"; Layout.fillWidth: true; placeholderText: "Named shelf (exact)"; Accessible.name: placeholderText }
            TextField { id: location; objectName: "filter-location"; Layout.fillWidth: true; placeholderText: "Physical location (exact)"; Accessible.name: placeholderText }
            TextField { id: tag; objectName: "filter-tag"; Layout.fillWidth: true; placeholderText: "Tag (exact)"; Accessible.name: placeholderText }

            component FilterSwitch: RowLayout {
                id: filterSwitch
                property alias checked: toggle.checked
                property string label
                property string subtitle
                Layout.fillWidth: true
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: filterSwitch.label
                        font: dialog.themeData.text.bodyLarge.font
                        color: dialog.themeData.scheme.onSurface
                    }
                    Text {
                        Layout.fillWidth: true
                        visible: text.length > 0
                        wrapMode: Text.Wrap
                        text: filterSwitch.subtitle
                        font: dialog.themeData.text.bodySmall.font
                        color: dialog.themeData.scheme.onSurfaceVariant
                    }
                }
                Switch {
                    id: toggle
                    Accessible.name: filterSwitch.label
                    Accessible.description: filterSwitch.subtitle
                    Keys.onReturnPressed: toggle.toggle()
                    Keys.onEnterPressed: toggle.toggle()
                }
            }

            FilterSwitch {
                id: unvalued
                objectName: "filter-unvalued"
                label: "No current value"
                subtitle: "No manual value or current automatic replacement cost."
            }
            FilterSwitch {
                id: noCover
                objectName: "filter-no-cover"
                label: "No cover"
                subtitle: "Neither a local cover nor a cover URL is selected."
            }
            FilterSwitch {
                id: loaned
                objectName: "filter-loaned"
                label: "Loaned copies"
            }
        }
    }

    footer: RowLayout {
        spacing: 8
        Item { Layout.preferredWidth: 8 }
        StyledButton {
            objectName: "filter-reset"
            text: "Reset"
            onClicked: {
                author.text = ""
                genre.text = ""
                shelf.text = ""
                location.text = ""
                tag.text = ""
                unvalued.checked = false
                noCover.checked = false
                loaned.checked = false
            }
        }
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "filter-cancel"
            text: "Cancel"
            onClicked: { dialog.applied = false; dialog.close() }
        }
        StyledButton {
            objectName: "filter-apply"
            kind: "filled"
            text: "Apply filters"
            onClicked: { dialog.applied = true; dialog.close() }
        }
        Item { Layout.preferredWidth: 8 }
    }
}
