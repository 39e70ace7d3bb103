import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.review

// "Review local books": the books of this device's other libraries, ticked
// and copied into the open one. The list, the selection and the import live
// in LibraryRecoveryScreenModel; this file lays them out.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 760))

    objectName: "library-recovery-screen"
    background: Rectangle { color: page.themeData.page.background }

    LibraryRecoveryScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        eyebrow: "LIBRARIES"
        title: "Review local books"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    BusyIndicator {
        objectName: "recovery-loading"
        anchors.centerIn: parent
        visible: screen.body === "loading"
        running: visible
    }

    CalmEmptyState {
        objectName: "recovery-failed"
        anchors.fill: parent
        visible: screen.body === "failed"
        iconSource: "qrc:/assets/icons/error_outline.svg"
        title: "Couldn’t load local books"
        message: screen.errorText
        liveRegion: true
    }

    ListView {
        id: list
        objectName: "recovery-list"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: importBar.top
        visible: screen.body === "loaded"
        clip: true
        reuseItems: true
        model: screen.candidateModel
        topMargin: 16
        bottomMargin: 8
        ScrollBar.vertical: ScrollBar {}

        header: Item {
            width: list.width
            height: intro.implicitHeight + 12

            Column {
                id: intro
                x: (list.width - page.columnWidth) / 2
                width: page.columnWidth
                spacing: 12

                Text {
                    textFormat: Text.PlainText
                    objectName: "recovery-explanation"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: screen.explanation
                    font: page.themeData.text.bodyMedium.font
                    color: page.themeData.scheme.onSurfaceVariant
                }

                SettingsNote {
                    objectName: "recovery-message"
                    width: parent.width
                    visible: screen.message.length > 0
                    text: screen.message
                    tone: SettingsNoteTone.Info
                }
            }
        }

        // One stop in the Tab order, between Back and the import button:
        // the current row takes the focus, Up and Down move it, Space ticks
        // it.
        activeFocusOnTab: count > 0
        keyNavigationEnabled: true
        onActiveFocusChanged: {
            if (!activeFocus)
                return
            if (currentIndex < 0 && count > 0)
                currentIndex = 0
            positionViewAtIndex(currentIndex, ListView.Contain)
            if (currentItem)
                currentItem.forceActiveFocus(Qt.TabFocusReason)
        }

        // A scope, so that the row inside takes the focus the view gives
        // its current entry.
        delegate: FocusScope {
            id: entry

            required property int index
            required property string title
            required property string authors
            required property string subtitle
            required property bool checked
            required property bool checkable

            function toggle() {
                if (entry.checkable)
                    screen.setSelected(entry.index, !entry.checked)
            }

            objectName: "recovery-row-" + index
            width: list.width
            implicitHeight: row.implicitHeight

            // A check delegate, so that it reads as a check box: an item
            // delegate's own role replaces one set here.
            CheckDelegate {
                id: row
                objectName: "recovery-row-button"
                focus: true
                checkable: entry.checkable
                checked: entry.checked
                // The box drawn is the one at the row's start.
                indicator: null
                x: (list.width - page.columnWidth) / 2
                width: page.columnWidth
                // A row that cannot be ticked still takes the focus, so
                // that its title and its reason are read.
                padding: 0
                Accessible.role: Accessible.CheckBox
                Accessible.checkable: entry.checkable
                Accessible.checked: entry.checked
                Accessible.name: entry.authors.length > 0 ? entry.title + ", " + entry.authors : entry.title
                Accessible.description: entry.subtitle
                Accessible.onPressAction: entry.toggle()
                Accessible.onToggleAction: entry.toggle()
                // The model holds the state: a click or Space asks it, the
                // binding shows it.
                onToggled: {
                    entry.toggle()
                    checked = Qt.binding(() => entry.checked)
                }
                Keys.onReturnPressed: entry.toggle()
                Keys.onEnterPressed: entry.toggle()
                // Any press lands the focus on the row the view calls current.
                onPressed: list.currentIndex = entry.index

                // Not a stop of its own, nor focused by a press: the view
                // hands the focus on as Up and Down move, without the reason
                // that makes it visual, so the ring follows the focus itself.
                focusPolicy: Qt.NoFocus

                FocusRing {
                    shown: row.activeFocus
                    outset: -2
                    targetRadius: 4
                }

                contentItem: Item {
                    implicitHeight: Math.max(texts.implicitHeight, box.implicitHeight) + 16

                    CheckBox {
                        id: box
                        objectName: "recovery-row-check"
                        anchors.verticalCenter: parent.verticalCenter
                        checked: entry.checked
                        enabled: entry.checkable
                        focusPolicy: Qt.NoFocus
                        // The model holds the state: a click asks it, the binding shows it.
                        onToggled: {
                            list.currentIndex = entry.index
                            screen.setSelected(entry.index, checked)
                            checked = Qt.binding(() => entry.checked)
                        }
                        Accessible.ignored: true
                    }

                    Column {
                        id: texts
                        anchors.left: box.right
                        anchors.leftMargin: 4
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 2

                        Text {
                            textFormat: Text.PlainText
                            objectName: "recovery-row-title"
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: entry.title
                            font: page.themeData.text.titleSmall.font
                            color: entry.checkable ? page.themeData.scheme.onSurface
                                                   : Qt.alpha(page.themeData.scheme.onSurface, 0.6)
                            Accessible.ignored: true
                        }

                        Text {
                            textFormat: Text.PlainText
                            objectName: "recovery-row-authors"
                            visible: entry.authors.length > 0
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: entry.authors
                            font: page.themeData.text.bodyMedium.font
                            color: page.themeData.scheme.onSurfaceVariant
                            Accessible.ignored: true
                        }

                        Text {
                            textFormat: Text.PlainText
                            objectName: "recovery-row-subtitle"
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: entry.subtitle
                            font: page.themeData.text.bodySmall.font
                            color: page.themeData.scheme.onSurfaceVariant
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    // The button stays in reach however long the list is.
    Rectangle {
        id: importBar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: screen.body === "loaded"
        height: visible ? importButton.implicitHeight + 24 : 0
        color: page.themeData.page.background

        Rectangle {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: 1
            color: page.themeData.scheme.outlineVariant
        }

        StyledButton {
            id: importButton
            objectName: "recovery-import"
            kind: "filled"
            anchors.verticalCenter: parent.verticalCenter
            x: (parent.width - page.columnWidth) / 2 + page.columnWidth - width
            text: screen.importLabel
            enabled: screen.canImport
            onClicked: screen.importSelected()
        }
    }
}
