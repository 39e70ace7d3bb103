import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.common
import Veltrane.features.series

// The series of the open library, one card each. Grouping, figures, the
// watched set and the back-fill live in SeriesScreenModel; this file lays
// out the cards (only those on screen are made) and each card's strip.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 960))
    readonly property real stripHeight: AppTheme.textScale > 1.4 ? 220 : 176

    objectName: "series-screen"
    background: Rectangle { color: page.themeData.page.background }

    SeriesScreenModel {
        id: screen
        context: page.context
    }

    FrameWatcher {
        window: page.Window.window
        enabled: !screen.firstFrameDone
        onFrameSwapped: screen.firstFrameShown()
    }

    header: Item {
        implicitHeight: bar.implicitHeight

        PageHeader {
            id: bar
            anchors.fill: parent
            eyebrow: "SERIES WATCH"
            title: "Your place in the story"
            showBack: page.parent !== null && page.parent.routeIndex > 0
            onBack: page.context.pop()
        }

        IconButton {
            id: refreshButton
            objectName: "series-refresh"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            label: "Refresh series metadata"
            enabled: !screen.enriching
            icon.source: screen.enriching ? "" : "qrc:/assets/icons/auto_awesome.svg"
            iconColor: page.themeData.appBar.iconColor
            onClicked: screen.refreshMetadata()

            BusyIndicator {
                objectName: "series-refresh-progress"
                anchors.centerIn: parent
                width: 20
                height: 20
                padding: 0
                visible: screen.enriching
                running: visible
                Material.accent: page.themeData.appBar.iconColor
            }
        }
    }

    BusyIndicator {
        objectName: "series-loading"
        anchors.centerIn: parent
        visible: screen.body === "loading"
        running: visible
    }

    Text {
        textFormat: Text.PlainText
        objectName: "series-failed"
        anchors.centerIn: parent
        width: page.columnWidth
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        visible: screen.body === "failed"
        text: screen.failureText
        font: page.themeData.text.bodyMedium.font
        color: page.themeData.scheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ProgressBar {
        objectName: "series-progress"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        z: 1
        height: 3
        indeterminate: true
        visible: screen.enriching && (screen.body === "empty" || screen.body === "cards")
    }

    DesignedEmptyState {
        objectName: "series-empty"
        anchors.fill: parent
        visible: screen.body === "empty"
        iconSource: "qrc:/assets/icons/collections_bookmark_outlined.svg"
        title: "Looking for your series"
        message: "Series appear here automatically. If one is missing, open the book and add its series."
        actionLabel: screen.enriching ? "" : "Check again"
        actionIconSource: "qrc:/assets/icons/refresh.svg"
        onActionTriggered: screen.refreshMetadata()
    }

    ListView {
        id: list
        objectName: "series-list"
        anchors.fill: parent
        visible: screen.body === "cards"
        clip: true
        model: screen.cards
        spacing: 16
        topMargin: 16
        bottomMargin: 16
        ScrollBar.vertical: ScrollBar {}

        header: Item {
            width: list.width
            height: statusText.visible ? statusText.implicitHeight + 16 : 0

            Text {
                id: statusText
                textFormat: Text.PlainText
                objectName: "series-status"
                x: (list.width - page.columnWidth) / 2
                width: page.columnWidth
                visible: screen.statusMessage.length > 0
                wrapMode: Text.Wrap
                text: screen.statusMessage
                font: page.themeData.text.bodySmall.font
                color: page.themeData.scheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
        }

        delegate: Item {
            id: entry

            required property int index
            required property string series
            required property string subtitle
            required property bool watched
            required property var tiles
            required property var pills

            objectName: "series-card-" + index
            width: list.width
            implicitHeight: card.implicitHeight

            SectionCard {
                id: card
                objectName: "series-card"
                x: (list.width - page.columnWidth) / 2
                width: page.columnWidth
                title: entry.series
                subtitle: entry.subtitle
                trailingIconSource: entry.watched ? "qrc:/assets/icons/notifications_active.svg"
                                                  : "qrc:/assets/icons/notifications_outlined.svg"
                trailingIconLabel: entry.watched ? "Stop watching series" : "Watch series"
                trailingAccessibleName: (entry.watched ? "Stop watching " : "Watch ") + entry.series
                trailingIconColor: entry.watched ? page.themeData.scheme.primary
                                                 : page.themeData.scheme.onSurfaceVariant
                onTrailingClicked: screen.toggleWatching(entry.series)

                ColumnLayout {
                    spacing: 12

                    ListView {
                        id: strip
                        objectName: "series-strip"
                        Layout.fillWidth: true
                        Layout.preferredHeight: page.stripHeight
                        orientation: ListView.Horizontal
                        clip: true
                        spacing: 12
                        model: entry.tiles
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.horizontal: ScrollBar { policy: strip.contentWidth > strip.width ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }

                        delegate: ItemDelegate {
                            id: tile

                            required property int index
                            required property var bookId
                            required property string title
                            required property string label
                            required property string coverUrl
                            required property string localCoverPath

                            objectName: "series-tile"
                            width: 86
                            height: strip.height
                            padding: 0
                            Accessible.role: Accessible.Button
                            Accessible.name: tile.title + ", " + tile.label
                            onClicked: screen.openBook(tile.bookId)
                            background: Item {}

                            contentItem: Column {
                                spacing: 6

                                Item {
                                    width: 86
                                    height: 120

                                    Rectangle {
                                        anchors.fill: parent
                                        radius: 6
                                        color: page.themeData.scheme.surfaceContainerHighest
                                    }

                                    BookCover {
                                        anchors.fill: parent
                                        context: page.context
                                        bookId: tile.bookId
                                        title: tile.title
                                        coverUrl: tile.coverUrl
                                        localCoverPath: tile.localCoverPath
                                        fillMode: Image.PreserveAspectFit
                                    }

                                    // Rounds the corners by covering them in the card's colour.
                                    Canvas {
                                        anchors.fill: parent
                                        property color paintColor: page.themeData.card.color
                                        onPaintColorChanged: requestPaint()
                                        onPaint: {
                                            const ctx = getContext("2d")
                                            ctx.reset()
                                            ctx.fillStyle = paintColor
                                            ctx.beginPath()
                                            ctx.rect(0, 0, width, height)
                                            ctx.roundedRect(0, 0, width, height, 6, 6)
                                            ctx.fillRule = Qt.OddEvenFill
                                            ctx.fill()
                                        }
                                    }
                                }

                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "series-tile-label"
                                    width: 86
                                    text: tile.label
                                    wrapMode: Text.Wrap
                                    maximumLineCount: 2
                                    elide: Text.ElideRight
                                    font: page.themeData.text.labelSmall.font
                                    color: page.themeData.scheme.onSurfaceVariant
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                            }
                        }
                    }

                    Flow {
                        objectName: "series-gaps"
                        Layout.fillWidth: true
                        visible: entry.pills.length > 0
                        spacing: 8

                        Repeater {
                            model: entry.pills

                            StatusPill {
                                required property string modelData
                                objectName: "series-gap"
                                label: modelData
                            }
                        }
                    }

                    Text {
                        textFormat: Text.PlainText
                        objectName: "series-gap-note"
                        Layout.fillWidth: true
                        wrapMode: Text.Wrap
                        text: "Gaps are based on the volumes you have, not the complete published series."
                        font: page.themeData.text.bodySmall.font
                        color: page.themeData.scheme.onSurfaceVariant
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }
        }
    }
}
