import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.scan

// The ISBN entry screen: typed, or typed by a keyboard-wedge scanner that
// ends with Enter. The state lives in ScanScreenModel; this file lays it out
// and keeps the ISBN field focused and selected while the screen is on top,
// so the next scan replaces the last one.
Page {
    id: page

    required property ScreenContext context
    required property string list

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    // The field and its button stack once the text is large.
    readonly property bool stacked: AppTheme.textScale > 1.4 || page.width < 360
    readonly property bool onTop: page.visible && (page.parent === null || page.parent.visible)

    function focusField() {
        if (!page.onTop || screen.away)
            return
        isbnField.forceActiveFocus()
        isbnField.selectAll()
    }

    objectName: "scan-screen"
    background: Rectangle { color: page.themeData.page.background }

    ScanScreenModel {
        id: screen
        context: page.context
        list: page.list
        onFieldSelectionRequested: Qt.callLater(page.focusField)
    }

    onOnTopChanged: if (onTop) Qt.callLater(page.focusField)
    // At once, so keys that arrive with the page land in the field, and
    // again once the page stands on the stack.
    Component.onCompleted: {
        page.focusField()
        Qt.callLater(page.focusField)
    }

    component BarAction: IconButton {
        id: action
        property string tip
        property string iconName
        property bool selected: false
        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
        enabled: !screen.busy
        label: tip
        icon.source: "qrc:/assets/icons/" + iconName + ".svg"
        iconColor: selected ? page.themeData.scheme.primary : page.themeData.appBar.iconColor
        checkable: false
        background: Rectangle {
            implicitWidth: 40
            implicitHeight: 40
            radius: 20
            color: action.selected ? page.themeData.scheme.secondaryContainer : "transparent"
        }
    }

    header: PageHeader {
        title: screen.title
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()

        Row {
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4

            BarAction {
                objectName: "scan-batch-toggle"
                iconName: "playlist_add"
                tip: screen.batchToggleTip
                selected: screen.batchMode
                Accessible.role: Accessible.CheckBox
                Accessible.checkable: true
                Accessible.checked: screen.batchMode
                onClicked: screen.batchMode = !screen.batchMode
            }
            BarAction {
                objectName: "scan-open-queue"
                iconName: "list"
                tip: "Open batch queue"
                onClicked: screen.openBatchQueue()
            }
            BarAction {
                objectName: "scan-search"
                iconName: "search"
                tip: "Search by title or author"
                onClicked: screen.searchByTitle()
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The upper area: what this screen is for.
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: emptyState.implicitHeight > 0 ? 0 : 0

            ColumnLayout {
                id: emptyState
                objectName: "scan-empty-state"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 440)
                spacing: 8
                visible: parent.height >= implicitHeight

                IconImage {
                    Layout.alignment: Qt.AlignHCenter
                    width: 56
                    height: 56
                    sourceSize: Qt.size(56, 56)
                    source: "qrc:/assets/icons/qr_code_scanner.svg"
                    color: page.themeData.scheme.primary
                    Accessible.ignored: true
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Add a book by ISBN"
                    font: page.themeData.text.titleLarge.font
                    color: page.themeData.scheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                Text {
                    textFormat: Text.PlainText
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: "Type the ISBN below or use a barcode scanner. You can also search by title or author."
                    font: page.themeData.text.bodyMedium.font
                    color: page.themeData.scheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }

        // The lower panel: target, status, the field and the recovery actions.
        Rectangle {
            objectName: "scan-panel"
            Layout.fillWidth: true
            Layout.preferredHeight: panel.implicitHeight + 40
            color: page.themeData.bottomSheet.background
            radius: page.themeData.bottomSheet.topRadius
            Rectangle {
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                height: parent.radius
                color: parent.color
            }

            ColumnLayout {
                id: panel
                anchors.horizontalCenter: parent.horizontalCenter
                y: 20
                width: Math.min(parent.width - 32, 640)
                spacing: 12

                Rectangle {
                    id: pill
                    objectName: "scan-target"
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: pillRow.implicitWidth + 24
                    implicitHeight: 32
                    radius: 16
                    color: page.themeData.scheme.secondaryContainer
                    Accessible.role: Accessible.StaticText
                    Accessible.name: screen.targetText

                    Row {
                        id: pillRow
                        anchors.centerIn: parent
                        spacing: 6
                        IconImage {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 18
                            height: 18
                            sourceSize: Qt.size(18, 18)
                            source: screen.wishlist ? "qrc:/assets/icons/favorite_outlined.svg"
                                                    : "qrc:/assets/icons/menu_book.svg"
                            color: page.themeData.scheme.onSecondaryContainer
                            Accessible.ignored: true
                        }
                        Text {
                            textFormat: Text.PlainText
                            anchors.verticalCenter: parent.verticalCenter
                            text: screen.targetText
                            font: page.themeData.text.labelLarge.font
                            color: page.themeData.scheme.onSecondaryContainer
                            Accessible.ignored: true
                        }
                    }
                }

                Text {
                    textFormat: Text.PlainText
                    objectName: "scan-status"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                    text: screen.status
                    font: page.themeData.text.bodyMedium.font
                    color: screen.error ? page.themeData.scheme.error : page.themeData.scheme.onSurface
                    // A live region: assistive technology reads each new status.
                    Accessible.role: Accessible.StatusBar
                    Accessible.name: text
                }

                GridLayout {
                    Layout.fillWidth: true
                    columns: page.stacked ? 1 : 2
                    columnSpacing: 12
                    rowSpacing: 8

                    LabelledField {
                        id: isbnField
                        objectName: "scan-isbn-field"
                        Layout.fillWidth: true
                        label: "Book ISBN"
                        // The hint drawn inside the empty field.
                        Accessible.description: "10 or 13 digits"
                        text: screen.text
                        inputMethodHints: Qt.ImhPreferNumbers | Qt.ImhNoPredictiveText
                        EnterKey.type: Qt.EnterKeyDone
                        onTextEdited: screen.text = text
                        onAccepted: screen.submit()

                        Text {
                            textFormat: Text.PlainText
                            // The hint under the label while the field is empty.
                            visible: isbnField.labelRaised && isbnField.text.length === 0
                            x: isbnField.leftPadding
                            y: isbnField.topPadding
                            text: "10 or 13 digits"
                            font: isbnField.font
                            color: isbnField.fieldStyle.hintStyle.color
                            Accessible.ignored: true
                        }
                    }
                    StyledButton {
                        objectName: "scan-submit"
                        kind: "filled"
                        Layout.fillWidth: page.stacked
                        enabled: !screen.busy
                        text: screen.submitLabel
                        onClicked: screen.submit()
                    }
                }

                StyledButton {
                    objectName: "scan-cancel"
                    Layout.alignment: Qt.AlignHCenter
                    visible: screen.busy
                    kind: "text"
                    text: "Cancel lookup"
                    onClicked: {
                        screen.cancel()
                        page.focusField()
                    }
                }

                Flow {
                    objectName: "scan-recovery"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignHCenter
                    visible: screen.error
                    spacing: 8

                    StyledButton {
                        objectName: "scan-add-manually"
                        kind: "text"
                        text: "Add manually"
                        onClicked: screen.addManually()
                    }
                    StyledButton {
                        objectName: "scan-search-by-title"
                        kind: "text"
                        text: "Search by title"
                        onClicked: screen.searchByTitle()
                    }
                    StyledButton {
                        objectName: "scan-retry"
                        kind: "text"
                        visible: screen.canRetry
                        text: "Retry lookup"
                        onClicked: screen.retry()
                    }
                }
            }
        }
    }
}
