import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.sync

// "Cover photo recovery": the copies whose cover photo needs attention, a
// page of 20 at a time. The state and every action live in
// CoverRecoveryScreenModel; this file lays out the list.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 40, 760))

    objectName: "cover-recovery-screen"
    background: Rectangle { color: page.themeData.page.background }

    CoverRecoveryScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        eyebrow: "SYNC"
        title: "Cover photo recovery"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    BusyIndicator {
        objectName: "recovery-scope-loading"
        anchors.centerIn: parent
        visible: screen.body === "loading"
        running: visible
    }

    Label {
        textFormat: Text.PlainText
        objectName: "recovery-scope-failed"
        anchors.centerIn: parent
        width: Math.min(parent.width - 40, 480)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: screen.body === "failed"
        text: "Library could not be loaded. Reopen recovery to retry."
        font: page.themeData.text.bodyLarge.font
        color: page.themeData.scheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Flickable {
        id: flick
        objectName: "recovery-list"
        anchors.fill: parent
        visible: screen.body === "ready"
        contentWidth: width
        contentHeight: column.height + 4 + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: (flick.width - width) / 2
            y: 4
            width: page.columnWidth
            spacing: 12

            Text {
                textFormat: Text.PlainText
                objectName: "recovery-intro"
                width: parent.width
                topPadding: 12
                wrapMode: Text.Wrap
                text: "Cover photos upload separately from your books. Retrying fixes just that copy, and a photo you replace in the book editor always wins."
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            StyledButton {
                objectName: "recovery-sync"
                visible: screen.accountLibrary
                kind: "filled"
                icon.source: "qrc:/assets/icons/sync.svg"
                text: screen.syncRunning ? "Syncing library…" : "Sync library and covers"
                enabled: !screen.busy && !screen.syncRunning
                onClicked: screen.syncLibrary()
            }

            SettingsNote {
                objectName: "recovery-message"
                width: parent.width
                visible: screen.message.length > 0
                tone: SettingsNoteTone.Info
                text: screen.message
            }

            Item {
                width: parent.width
                height: 160
                visible: screen.issuesState === "loading"
                BusyIndicator {
                    objectName: "recovery-page-loading"
                    anchors.centerIn: parent
                    running: parent.visible
                }
            }

            CalmEmptyState {
                objectName: "recovery-page-failed"
                width: parent.width
                height: 240
                visible: screen.issuesState === "failed"
                iconSource: "qrc:/assets/icons/error_outline.svg"
                title: "Couldn’t load cover photos"
                message: "Close this screen and open it again to retry."
                liveRegion: true
            }

            CalmEmptyState {
                objectName: "recovery-page-empty"
                width: parent.width
                height: 240
                visible: screen.issuesState === "empty"
                iconSource: "qrc:/assets/icons/broken_image.svg"
                title: screen.emptyTitle
                message: screen.emptyMessage
                liveRegion: true
            }

            Repeater {
                model: screen.issuesState === "items" ? screen.cards : []

                delegate: Rectangle {
                    id: card

                    required property var modelData

                    objectName: "cover-issue-" + modelData.uuid
                    width: column.width
                    height: body.implicitHeight + 32
                    radius: page.themeData.card.radius
                    color: page.themeData.card.color
                    border.width: page.themeData.card.borderWidth
                    border.color: page.themeData.card.borderColor

                    Column {
                        id: body
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 8

                        Text {
                            textFormat: Text.PlainText
                            objectName: "cover-issue-title"
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: card.modelData.title
                            font: page.themeData.text.titleMedium.font
                            color: page.themeData.text.titleMedium.color
                            Accessible.role: Accessible.Heading
                            Accessible.name: text
                        }

                        Text {
                            textFormat: Text.PlainText
                            objectName: "cover-issue-guidance"
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: card.modelData.guidance
                            font: page.themeData.text.bodyMedium.font
                            color: page.themeData.scheme.onSurface
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }

                        Text {
                            textFormat: Text.PlainText
                            objectName: "cover-issue-attempts"
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: card.modelData.attempts
                            font: page.themeData.text.bodySmall.font
                            color: page.themeData.scheme.onSurfaceVariant
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }

                        Flow {
                            width: parent.width
                            spacing: 8

                            Item {
                                visible: screen.busyCopy === card.modelData.uuid
                                width: retryButton.implicitWidth
                                height: retryButton.implicitHeight
                                BusyIndicator {
                                    objectName: "cover-retry-progress-" + card.modelData.uuid
                                    anchors.centerIn: parent
                                    width: 28
                                    height: 28
                                    running: parent.visible
                                }
                            }

                            StyledButton {
                                id: retryButton
                                objectName: "cover-retry-" + card.modelData.uuid
                                visible: screen.busyCopy !== card.modelData.uuid
                                kind: "outlined"
                                icon.source: "qrc:/assets/icons/refresh.svg"
                                text: "Retry this copy"
                                enabled: screen.retryEnabled
                                onClicked: screen.retry(card.modelData.uuid)
                            }

                            StyledButton {
                                objectName: "cover-replace-" + card.modelData.uuid
                                kind: "text"
                                text: "Replace photo"
                                enabled: !screen.busy
                                onClicked: screen.replacePhoto(card.modelData.uuid)
                            }

                            StyledButton {
                                objectName: "cover-restore-" + card.modelData.uuid
                                visible: card.modelData.restore
                                kind: "text"
                                text: "Restore full backup"
                                enabled: !screen.busy
                                onClicked: screen.restoreBackup()
                            }
                        }
                    }
                }
            }

            Row {
                objectName: "recovery-pager"
                visible: screen.pagerShown
                width: parent.width
                spacing: 8

                Text {
                    textFormat: Text.PlainText
                    objectName: "recovery-pager-text"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - previous.width - next.width - 16
                    wrapMode: Text.Wrap
                    text: screen.pagerText
                    font: page.themeData.text.bodyMedium.font
                    color: page.themeData.scheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                StyledButton {
                    id: previous
                    objectName: "recovery-previous"
                    kind: "text"
                    text: "Previous"
                    enabled: screen.previousEnabled
                    onClicked: screen.previousPage()
                }
                StyledButton {
                    id: next
                    objectName: "recovery-next"
                    kind: "text"
                    text: "Next"
                    enabled: screen.nextEnabled
                    onClicked: screen.nextPage()
                }
            }
        }
    }
}
