import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.inbox

// The notification inbox. The page, the read marks and their outcomes live
// in InboxScreenModel; this file lays out one page and the pager under it.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property var titleStyle: themeData.text.titleMedium
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 760))
    readonly property bool dataShown: screen.body === "empty" || screen.body === "items"

    objectName: "inbox-screen"
    background: Rectangle { color: page.themeData.page.background }

    InboxScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        eyebrow: "UPDATES"
        title: "Inbox"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    Item {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: pagerArea.top

        BusyIndicator {
            objectName: "inbox-loading"
            anchors.centerIn: parent
            visible: screen.body === "loading"
            running: visible
        }

        DesignedEmptyState {
            objectName: "inbox-failed"
            anchors.fill: parent
            visible: screen.body === "failed"
            iconSource: "qrc:/assets/icons/cloud_off_outlined.svg"
            title: "Your inbox could not be loaded"
            message: "Check your connection, then try syncing again."
            actionLabel: "Retry"
            actionIconSource: "qrc:/assets/icons/refresh.svg"
            onActionTriggered: screen.reload()
        }

        DesignedEmptyState {
            objectName: "inbox-empty"
            anchors.fill: parent
            visible: screen.body === "empty"
            iconSource: "qrc:/assets/icons/notifications_none.svg"
            title: "You’re all caught up"
            message: "Price drops and new books in series you watch will appear here."
            actionLabel: "Watch a series"
            actionIconSource: "qrc:/assets/icons/collections_bookmark_outlined.svg"
            onActionTriggered: screen.watchSeries()
        }

        ListView {
            id: list
            objectName: "inbox-list"
            anchors.fill: parent
            visible: screen.body === "items"
            clip: true
            model: screen.rowModel
            spacing: 8
            topMargin: 16
            bottomMargin: 16
            ScrollBar.vertical: ScrollBar {}

            header: Item {
                width: list.width
                height: summaryText.implicitHeight + 12

                Text {
                    id: summaryText
                    textFormat: Text.PlainText
                    objectName: "inbox-summary"
                    x: (list.width - page.columnWidth) / 2
                    width: page.columnWidth
                    wrapMode: Text.Wrap
                    text: screen.summary
                    font: page.themeData.text.titleSmall.font
                    color: page.themeData.scheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }

            delegate: Item {
                id: entry

                required property int index
                required property string notificationId
                required property string title
                required property string subtitle
                required property bool unread
                required property bool saving
                required property string outcome
                required property bool canRetry

                objectName: "inbox-row-" + index
                width: list.width
                implicitHeight: column.implicitHeight

                Column {
                    id: column
                    x: (list.width - page.columnWidth) / 2
                    width: page.columnWidth
                    spacing: 4

                    ItemDelegate {
                        id: row
                        objectName: "inbox-row-button"
                        width: parent.width
                        enabled: !entry.saving
                        padding: 0
                        Accessible.role: Accessible.Button
                        Accessible.name: entry.title
                        Accessible.description: entry.subtitle
                        onClicked: screen.open(entry.notificationId)

                        background: Rectangle {
                            radius: page.themeData.card.radius
                            color: row.hovered || row.visualFocus
                                   ? Qt.tint(page.themeData.card.color, Qt.alpha(page.themeData.scheme.primary, 0.06))
                                   : page.themeData.card.color
                            border.width: page.themeData.card.borderWidth
                            border.color: page.themeData.card.borderColor
                        }

                        contentItem: Item {
                            implicitHeight: Math.max(texts.implicitHeight, trailing.height) + 28

                            IconImage {
                                id: leading
                                objectName: "inbox-row-icon"
                                x: 16
                                y: 16
                                width: 24
                                height: 24
                                sourceSize: Qt.size(24, 24)
                                source: entry.unread ? "qrc:/assets/icons/mark_email_unread.svg"
                                                               : "qrc:/assets/icons/drafts_outlined.svg"
                                color: entry.unread ? page.themeData.scheme.primary
                                                              : page.themeData.scheme.onSurfaceVariant
                            }

                            Column {
                                id: texts
                                anchors.left: leading.right
                                anchors.leftMargin: 16
                                anchors.right: trailing.left
                                anchors.rightMargin: 8
                                y: 14
                                spacing: 4

                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "inbox-row-title"
                                    width: parent.width
                                    wrapMode: Text.Wrap
                                    text: entry.title
                                    font: Qt.font({
                                        family: page.titleStyle.family,
                                        pixelSize: page.titleStyle.size,
                                        weight: entry.unread ? Font.Bold : Font.Medium,
                                        letterSpacing: page.titleStyle.letterSpacing
                                    })
                                    color: page.titleStyle.color
                                }

                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "inbox-row-subtitle"
                                    width: parent.width
                                    wrapMode: Text.Wrap
                                    text: entry.subtitle
                                    font: page.themeData.text.bodyMedium.font
                                    color: page.themeData.scheme.onSurfaceVariant
                                }
                            }

                            Item {
                                id: trailing
                                anchors.right: parent.right
                                anchors.rightMargin: 8
                                y: 8
                                width: 40
                                height: 40

                                BusyIndicator {
                                    objectName: "inbox-row-saving"
                                    anchors.centerIn: parent
                                    width: 24
                                    height: 24
                                    visible: entry.saving
                                    running: visible
                                    Accessible.role: Accessible.ProgressBar
                                    Accessible.name: "Saving"
                                }

                                IconButton {
                                    objectName: "inbox-row-mark-read"
                                    anchors.centerIn: parent
                                    visible: !entry.saving && entry.unread
                                    label: "Mark as read"
                                    icon.source: "qrc:/assets/icons/check.svg"
                                    iconColor: page.themeData.scheme.primary
                                    onClicked: screen.markRead(entry.notificationId)
                                }
                            }
                        }

                        FocusRing {
                            shown: row.visualFocus
                            targetRadius: page.themeData.card.radius
                        }
                    }

                    Row {
                        objectName: "inbox-row-outcome-line"
                        visible: entry.outcome.length > 0
                        leftPadding: 16
                        width: parent.width
                        spacing: 8

                        Text {
                            textFormat: Text.PlainText
                            objectName: "inbox-row-outcome"
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, parent.width - 16 - (retryButton.visible ? retryButton.width + 8 : 0))
                            wrapMode: Text.Wrap
                            text: entry.outcome
                            font: page.themeData.text.bodySmall.font
                            color: entry.canRetry ? page.themeData.scheme.error
                                                            : page.themeData.scheme.onSurfaceVariant
                            // Announced as it changes.
                            Accessible.role: Accessible.AlertMessage
                            Accessible.name: text
                        }

                        StyledButton {
                            id: retryButton
                            objectName: "inbox-row-retry"
                            anchors.verticalCenter: parent.verticalCenter
                            visible: entry.canRetry
                            enabled: !entry.saving
                            kind: "text"
                            text: "Retry"
                            onClicked: screen.retry(entry.notificationId)
                        }
                    }
                }
            }
        }
    }

    // Under the body in every data state; the pager itself takes no space
    // on the first page of an inbox that fits on one.
    Item {
        id: pagerArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: page.dataShown
        height: visible ? pager.implicitHeight : 0

        FeedPager {
            id: pager
            objectName: "inbox-pager"
            width: parent.width
            page: screen.shownPage
            pageSize: 50
            rowCount: screen.rowCount
            total: screen.total
            onPageRequested: (chosen) => screen.page = chosen
        }
    }
}
