import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.scan_batch

// The batch scan queue. The state and the processing live in
// ScanBatchScreenModel; this file lays out its list.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.min(page.width - 32, 760)

    objectName: "scan-batch-screen"
    background: Rectangle { color: page.themeData.page.background }

    ScanBatchScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        title: "Batch scan queue"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    function toneColor(tone) {
        const scheme = page.themeData.scheme
        if (tone === "secondary")
            return scheme.secondary
        if (tone === "error")
            return scheme.error
        if (tone === "primary")
            return scheme.primary
        return scheme.onSurfaceVariant
    }

    BusyIndicator {
        objectName: "batch-loading"
        anchors.centerIn: parent
        visible: screen.loading
        running: visible
    }

    DesignedEmptyState {
        objectName: "batch-failed"
        anchors.fill: parent
        visible: screen.failed
        iconSource: "qrc:/assets/icons/error_outline.svg"
        title: "Couldn’t open the queue"
        message: "Close this screen and try again."
    }

    ListView {
        id: list
        objectName: "batch-list"
        anchors.fill: parent
        visible: !screen.loading && !screen.failed
        clip: true
        model: screen.items
        bottomMargin: 24
        ScrollBar.vertical: ScrollBar {}

        header: Column {
            x: (list.width - page.columnWidth) / 2
            width: page.columnWidth
            topPadding: 16
            spacing: 16

            Text {
                textFormat: Text.PlainText
                objectName: "batch-intro"
                width: parent.width
                wrapMode: Text.Wrap
                text: "Books scanned in batch mode wait here until you process them. A book already in your library is not added twice."
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.onSurfaceVariant
            }

            Flow {
                width: parent.width
                spacing: 8

                StyledButton {
                    objectName: "batch-process"
                    kind: "filled"
                    text: "Process pending"
                    enabled: !screen.running
                    onClicked: screen.processPending()
                }
                StyledButton {
                    objectName: "batch-pause"
                    kind: "outlined"
                    text: "Pause"
                    enabled: screen.running
                    onClicked: screen.pause()
                }
                StyledButton {
                    objectName: "batch-clear"
                    kind: "text"
                    text: "Clear completed"
                    enabled: !screen.running
                    onClicked: screen.clearCompleted()
                }
            }

            SettingsNote {
                objectName: "batch-notice"
                width: parent.width
                visible: screen.notice.length > 0
                text: screen.notice
                tone: SettingsNoteTone.Info
            }

            DesignedEmptyState {
                objectName: "batch-empty"
                width: parent.width
                visible: screen.items.length === 0
                iconSource: "qrc:/assets/icons/playlist_add.svg"
                title: "Nothing queued"
                message: "Turn on batch mode in the scanner to line up several books at once."
            }

            SettingsSectionHeader {
                objectName: "batch-queue-header"
                width: parent.width
                visible: screen.items.length > 0
                title: "Queue"
                first: true
            }
        }

        delegate: Item {
            id: entry

            required property var modelData
            required property int index

            objectName: "batch-item-" + index
            width: list.width
            implicitHeight: card.height + 8

            Rectangle {
                id: card
                x: (list.width - page.columnWidth) / 2
                width: page.columnWidth
                height: body.implicitHeight + 24
                radius: 12
                color: page.themeData.scheme.surfaceContainerHighest
                border.width: 1
                border.color: Qt.alpha(page.themeData.scheme.outlineVariant, 0.45)

                Column {
                    id: body
                    x: 16
                    y: 12
                    width: parent.width - 32
                    spacing: 6

                    Item {
                        width: parent.width
                        height: Math.max(isbnText.implicitHeight, pill.implicitHeight)

                        Text {
                            id: isbnText
                            textFormat: Text.PlainText
                            objectName: "batch-item-isbn"
                            anchors.left: parent.left
                            anchors.right: pill.left
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            elide: Text.ElideRight
                            text: entry.modelData.isbnLine
                            font: page.themeData.text.titleMedium.font
                            color: page.themeData.text.titleMedium.color
                        }

                        Rectangle {
                            id: pill
                            objectName: "batch-item-pill"
                            readonly property color tint: page.toneColor(entry.modelData.tone)
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            implicitWidth: pillText.implicitWidth + 20
                            implicitHeight: pillText.implicitHeight + 8
                            width: implicitWidth
                            height: implicitHeight
                            radius: height / 2
                            color: Qt.alpha(tint, 0.12)
                            border.width: 1
                            border.color: Qt.alpha(tint, 0.35)
                            Accessible.role: Accessible.StaticText
                            Accessible.name: entry.modelData.pill

                            Text {
                                id: pillText
                                textFormat: Text.PlainText
                                objectName: "batch-item-pill-label"
                                anchors.centerIn: parent
                                text: entry.modelData.pill
                                font: page.themeData.text.labelMedium.font
                                color: pill.tint
                                Accessible.ignored: true
                            }
                        }
                    }

                    Text {
                        textFormat: Text.PlainText
                        objectName: "batch-item-list"
                        width: parent.width
                        text: entry.modelData.listLine
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.scheme.onSurfaceVariant
                    }

                    Text {
                        textFormat: Text.PlainText
                        objectName: "batch-item-message"
                        width: parent.width
                        visible: entry.modelData.message.length > 0
                        wrapMode: Text.Wrap
                        text: entry.modelData.message
                        font: page.themeData.text.bodyMedium.font
                        color: entry.modelData.tone === "error" ? page.themeData.scheme.error
                                                                : page.themeData.text.bodyMedium.color
                    }

                    Flow {
                        width: parent.width
                        spacing: 4
                        visible: openButton.visible || retryButton.visible || removeButton.visible

                        StyledButton {
                            id: openButton
                            objectName: "batch-item-open"
                            visible: entry.modelData.bookId > 0
                            text: "Open book"
                            onClicked: screen.openBook(entry.modelData.bookId)
                        }
                        StyledButton {
                            id: retryButton
                            objectName: "batch-item-retry"
                            visible: entry.modelData.canRetry
                            enabled: !screen.running
                            text: "Retry"
                            onClicked: screen.retry(entry.modelData.id)
                        }
                        StyledButton {
                            id: removeButton
                            objectName: "batch-item-remove"
                            visible: entry.modelData.canRemove
                            enabled: !screen.running
                            text: "Remove from queue"
                            onClicked: screen.remove(entry.modelData.id)
                        }
                    }
                }
            }
        }
    }
}
