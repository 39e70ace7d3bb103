import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.tracking

// "Shelf tracking". Mode, page, filter and the copies being saved live in
// TrackingScreenModel; this file lays out the header items, one card per
// row and the pager under the list.
Page {
    id: page

    required property ScreenContext context
    // The route's filter.
    property bool currentLoansOnly: false

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 760))

    objectName: "tracking-screen"
    background: Rectangle { color: page.themeData.page.background }

    TrackingScreenModel {
        id: screen
        context: page.context
        currentLoansOnly: page.currentLoansOnly
    }

    header: PageHeader {
        eyebrow: "LOANS & DEPARTURES"
        title: "Shelf tracking"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    Component {
        id: reminderCard
        LoanReminderCard {
            context: page.context
        }
    }

    // Loading and failure: the card, then the state under it.
    Column {
        objectName: "tracking-waiting"
        visible: screen.body !== "loaded"
        x: (page.width - page.columnWidth) / 2
        y: 16
        width: page.columnWidth
        spacing: 32

        Loader {
            width: parent.width
            active: parent.visible
            sourceComponent: reminderCard
        }

        BusyIndicator {
            objectName: "tracking-loading"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: screen.body === "loading"
            running: visible
        }

        DesignedEmptyState {
            objectName: "tracking-failed"
            width: parent.width
            height: 320
            visible: screen.body === "failed"
            iconSource: "qrc:/assets/icons/cloud_off_outlined.svg"
            title: "Tracking could not be loaded."
            message: "Your books are safe. Try loading this list again."
            actionLabel: "Retry"
            actionIconSource: "qrc:/assets/icons/refresh.svg"
            onActionTriggered: screen.reload()
        }
    }

    // A page holds at most 50 rows: all of them are made, in the order
    // of the page, so that Tab goes through them as they stand.
    Flickable {
        id: list
        objectName: "tracking-list"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: pagerArea.top
        visible: screen.body === "loaded"
        clip: true
        contentWidth: width
        contentHeight: listColumn.height + 32
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: listColumn
            y: 16
            width: list.width
            spacing: 12

            Item {
                width: list.width
                height: headerColumn.implicitHeight

                Column {
                    id: headerColumn
                    x: (list.width - page.columnWidth) / 2
                    width: page.columnWidth
                    spacing: 12

                    Text {
                        textFormat: Text.PlainText
                        objectName: "tracking-intro"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: "Loaned books stay in your collection. Sold, gifted, donated and lost books move to your history."
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.scheme.onSurfaceVariant
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }

                    Loader {
                        width: parent.width
                        sourceComponent: reminderCard
                    }

                    Flow {
                        width: parent.width
                        spacing: 8

                        Chip {
                            objectName: "tracking-chip-away"
                            exclusive: true
                            label: screen.awayChip
                            selected: !screen.history
                            onActivated: screen.showAway()
                        }
                        Chip {
                            objectName: "tracking-chip-history"
                            visible: !screen.loansOnly
                            exclusive: true
                            label: screen.historyChip
                            selected: screen.history
                            onActivated: screen.showHistory()
                        }
                        Chip {
                            objectName: "tracking-chip-current-loans"
                            visible: screen.loansOnly
                            removable: true
                            label: "Current loans"
                            onActivated: screen.clearCurrentLoans()
                        }
                    }

                    Text {
                        textFormat: Text.PlainText
                        objectName: "tracking-error"
                        visible: screen.errorText.length > 0
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: screen.errorText
                        font: page.themeData.text.bodySmall.font
                        color: page.themeData.scheme.error
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }

                    DesignedEmptyState {
                        objectName: "tracking-empty"
                        visible: screen.emptyState.length > 0
                        width: parent.width
                        height: visible ? 320 : 0
                        iconSource: screen.emptyState === "history" ? "qrc:/assets/icons/history.svg"
                                                                   : "qrc:/assets/icons/shelves.svg"
                        title: screen.emptyState === "history" ? "No movements yet" : "Every book is home"
                        message: screen.emptyState === "history"
                                 ? "Loans, sales and gifts you record will be listed here."
                                 : "Every copy you own is on your shelf."
                        actionLabel: screen.emptyState === "away-history" ? "View history" : "Open library"
                        actionIconSource: screen.emptyState === "away-history" ? "qrc:/assets/icons/history.svg"
                                                                              : "qrc:/assets/icons/shelves.svg"
                        onActionTriggered: screen.emptyState === "away-history" ? screen.showHistory()
                                                                                : screen.openLibrary()
                    }
                }
            }

            Repeater {
                model: screen.rowModel

                delegate: Item {
                    id: entry

                    required property int index
                    required property string key
                    required property bool away
                    required property string title
                    required property bool openable
                    required property string pill
                    required property bool highlighted
                    required property string details
                    required property string notes
                    required property string buttonLabel
                    required property bool saving

                    objectName: "tracking-row-" + index
                    width: list.width
                    implicitHeight: cardBody.implicitHeight

                    Rectangle {
                        id: cardBody
                        x: (list.width - page.columnWidth) / 2
                        width: page.columnWidth
                        implicitHeight: rowColumn.implicitHeight + 24
                        radius: page.themeData.card.radius
                        color: page.themeData.card.color
                        border.width: page.themeData.card.borderWidth
                        border.color: page.themeData.card.borderColor

                        Column {
                            id: rowColumn
                            x: 16
                            y: 12
                            width: parent.width - 32
                            spacing: 6

                            // The row's stop: its name says which copy and where it
                            // is, its description the dates, "Overdue" among them;
                            // Enter or Space opens the copy's page. A row whose copy
                            // is gone is a stop too, to be read.
                            AbstractButton {
                                id: titleLine
                                objectName: "tracking-row-open"
                                width: parent.width
                                padding: 0
                                focusPolicy: Qt.StrongFocus
                                Accessible.role: entry.openable ? Accessible.Button : Accessible.StaticText
                                Accessible.name: entry.pill.length > 0 ? entry.title + ", " + entry.pill : entry.title
                                Accessible.description: entry.notes.length > 0 ? entry.details + (entry.details.length > 0 ? ". " : "") + entry.notes
                                                                                : entry.details
                                Accessible.onPressAction: if (entry.openable) screen.openRow(entry.key)
                                onClicked: if (entry.openable) screen.openRow(entry.key)
                                Keys.onReturnPressed: if (entry.openable) screen.openRow(entry.key)
                                Keys.onEnterPressed: if (entry.openable) screen.openRow(entry.key)
                                hoverEnabled: entry.openable
                                background: null

                                FocusRing {
                                    shown: titleLine.visualFocus
                                    outset: 4
                                    targetRadius: 4
                                }
                                contentItem: Item {
                                    implicitHeight: Math.max(titleText.implicitHeight, 24)

                                    Text {
                                        id: titleText
                                        textFormat: Text.PlainText
                                        objectName: "tracking-row-title"
                                        anchors.left: parent.left
                                        anchors.right: chevron.left
                                        anchors.verticalCenter: parent.verticalCenter
                                        wrapMode: Text.Wrap
                                        text: entry.title
                                        font: page.themeData.text.titleMedium.font
                                        color: page.themeData.text.titleMedium.color
                                        // The row's stop reads it.
                                        Accessible.ignored: true
                                    }
                                    IconImage {
                                        id: chevron
                                        anchors.right: parent.right
                                        anchors.verticalCenter: parent.verticalCenter
                                        visible: entry.openable
                                        width: visible ? 24 : 0
                                        height: 24
                                        sourceSize: Qt.size(24, 24)
                                        source: "qrc:/assets/icons/chevron_right.svg"
                                        color: page.themeData.scheme.onSurfaceVariant
                                    }
                                }
                            }

                            StatusPill {
                                objectName: "tracking-row-pill"
                                label: entry.pill
                                highlighted: entry.highlighted
                            }

                            Text {
                                textFormat: Text.PlainText
                                objectName: "tracking-row-details"
                                visible: entry.details.length > 0
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: entry.details
                                font: page.themeData.text.bodySmall.font
                                color: page.themeData.scheme.onSurfaceVariant
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }

                            Text {
                                textFormat: Text.PlainText
                                objectName: "tracking-row-notes"
                                visible: entry.notes.length > 0
                                width: parent.width
                                wrapMode: Text.Wrap
                                text: entry.notes
                                font: page.themeData.text.bodyMedium.font
                                color: page.themeData.scheme.onSurface
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }

                            Item {
                                visible: entry.away
                                width: parent.width
                                implicitHeight: restoreButton.implicitHeight

                                StyledButton {
                                    id: restoreButton
                                    objectName: "tracking-row-restore"
                                    anchors.right: parent.right
                                    kind: "outlined"
                                    text: entry.buttonLabel
                                    enabled: !entry.saving
                                    // Which copy it brings back.
                                    Accessible.description: entry.title
                                    onClicked: screen.restore(entry.key)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    Item {
        id: pagerArea
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        visible: screen.body === "loaded"
        height: visible ? pager.implicitHeight : 0

        FeedPager {
            id: pager
            objectName: "tracking-pager"
            width: parent.width
            page: screen.shownPage
            pageSize: 50
            rowCount: screen.rowCount
            total: screen.total
            onPageRequested: (chosen) => screen.page = chosen
        }
    }
}
