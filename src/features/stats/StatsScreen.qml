import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.common
import Veltrane.features.stats

// "Insights": the figures of the open library. Texts, counts and rules come
// from StatsScreenModel; this file lays them out. The list binds to the
// model's view, so a new summary updates it in place.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property var view: screen.view
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 960))

    objectName: "stats-screen"
    background: Rectangle { color: page.themeData.page.background }

    StatsScreenModel {
        id: screen
        context: page.context
        onDisplay: page.visible
    }

    header: PageHeader {
        eyebrow: "YOUR SHELVES, UNDERSTOOD"
        title: "Insights"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    BusyIndicator {
        objectName: "stats-loading"
        anchors.centerIn: parent
        visible: screen.body === "loading"
        running: visible
    }

    Text {
        textFormat: Text.PlainText
        objectName: "stats-error"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        visible: screen.body === "failed"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.errorText
        font: page.themeData.text.bodyMedium.font
        color: page.themeData.scheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    DesignedEmptyState {
        objectName: "stats-empty"
        anchors.fill: parent
        visible: screen.body === "empty"
        iconSource: "qrc:/assets/icons/insights.svg"
        title: "Your portrait is taking shape"
        message: "Add books and Veltrane will reveal reading progress, series gaps, value, and useful next actions."
    }

    Flickable {
        id: scroll
        objectName: "insights-scroll"
        anchors.fill: parent
        visible: screen.body === "list"
        contentWidth: width
        contentHeight: list.implicitHeight + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: list
            x: (scroll.width - page.columnWidth) / 2
            y: 16
            width: page.columnWidth
            spacing: 16

            Text {
                textFormat: Text.PlainText
                objectName: "stats-intro"
                width: parent.width
                wrapMode: Text.Wrap
                text: "What you own, what you love, and where your reading can go next."
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // The Shelf Personality card: its shadow lies outside the shared picture.
            Item {
                id: cardArea
                width: parent.width
                height: card.height + 12 + shareButton.height

                Repeater {
                    // The soft drop shadow, darker in the dark theme.
                    model: 3
                    delegate: Rectangle {
                        required property int index
                        x: -index * 4
                        y: 8 - index * 2
                        width: card.width + index * 8
                        height: card.height + index * 6
                        radius: 8 + index * 4
                        color: "black"
                        opacity: (page.themeData.scheme.dark ? 0.22 : 0.08) / (index + 1)
                    }
                }

                ShelfPersonalityCard {
                    id: card
                    objectName: "shelf-personality-card"
                    width: parent.width
                    height: contentHeight
                    title: page.view.personalityTitle || ""
                    line: page.view.personalityLine || ""
                    books: page.view.books || 0
                    read: page.view.read || 0
                    series: page.view.series || 0
                    stacked: AppTheme.textScale > 1.4 && width < 500
                    Accessible.role: Accessible.StaticText
                    Accessible.name: title + ". " + line
                }

                Button {
                    id: shareButton
                    objectName: "share-personality"
                    y: card.height + 12
                    flat: false
                    highlighted: false
                    enabled: !screen.sharing
                    text: "Share my Shelf Personality"
                    font.capitalization: Font.MixedCase
                    icon.source: screen.sharing ? "" : "qrc:/assets/icons/share.svg"
                    Accessible.name: text
                    Accessible.onPressAction: clicked()
                    onClicked: {
                        const origin = cardArea.mapToItem(null, 0, 0, cardArea.width, cardArea.height)
                        screen.share(card, origin)
                    }
                    BusyIndicator {
                        anchors.verticalCenter: parent.verticalCenter
                        x: 8
                        width: 24
                        height: 24
                        visible: screen.sharing
                        running: visible
                    }
                }
            }

            Text {
                textFormat: Text.PlainText
                text: "AT A GLANCE"
                font: page.themeData.eyebrow.font
                color: page.themeData.eyebrow.color
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }

            // Ten tiles, made once; a new summary changes their texts only.
            Item {
                id: grid
                objectName: "stat-grid"
                width: parent.width
                readonly property var heights: Array(10).fill(76 * AppTheme.textScale)
                readonly property var cells: ViewText.statGridCells(width, AppTheme.textScale, heights)
                height: ViewText.statGridHeight(width, AppTheme.textScale, heights)

                Repeater {
                    model: 10
                    delegate: StyledCard {
                        required property int index
                        readonly property var tile: (page.view.tiles || [])[index] || ({})
                        readonly property var cell: grid.cells[index] || Qt.rect(0, 0, 0, 0)
                        objectName: "stat-tile-" + index
                        // A tile reads as one fact: "12 Books owned".
                        Accessible.role: Accessible.StaticText
                        Accessible.name: (tile.value || "") + " " + (tile.label || "")
                        x: cell.x
                        y: cell.y
                        width: cell.width
                        height: cell.height

                        RowLayout {
                            anchors.fill: parent
                            anchors.margins: 12
                            spacing: 10
                            IconImage {
                                Layout.alignment: Qt.AlignVCenter
                                sourceSize: Qt.size(24, 24)
                                source: tile.icon ? "qrc:/assets/icons/" + tile.icon + ".svg" : ""
                                color: page.themeData.scheme.primary
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 0
                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "stat-value"
                                    Layout.fillWidth: true
                                    elide: Text.ElideRight
                                    text: tile.value || ""
                                    font: page.themeData.text.titleLarge.font
                                    color: page.themeData.scheme.onSurface
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "stat-label"
                                    Layout.fillWidth: true
                                    elide: Text.ElideRight
                                    text: tile.label || ""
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

            SectionCard {
                objectName: "actions-card"
                width: parent.width
                title: "Your next best actions"
                subtitle: "Picked from where your collection is today."

                Column {
                    spacing: 0
                    Repeater {
                        model: page.view.actions || []
                        delegate: Column {
                            required property var modelData
                            required property int index
                            width: parent.width
                            Rectangle {
                                visible: index > 0
                                width: parent.width
                                height: 1
                                color: ViewText.detailHairline(page.themeData.scheme.dark)
                            }
                            ItemDelegate {
                                id: actionRow
                                objectName: "action-" + index
                                width: parent.width
                                padding: 8
                                focusPolicy: Qt.StrongFocus
                                Accessible.name: modelData.title
                                Accessible.description: modelData.detail + " " + modelData.count
                                Accessible.onPressAction: clicked()
                                Keys.onReturnPressed: clicked()
                                Keys.onEnterPressed: clicked()
                                onClicked: screen.open(modelData.route)
                                FocusRing {
                                    shown: actionRow.visualFocus
                                    outset: -2
                                    targetRadius: 4
                                }
                                contentItem: RowLayout {
                                    spacing: 12
                                    Rectangle {
                                        Layout.preferredWidth: 40
                                        Layout.preferredHeight: 40
                                        radius: 20
                                        color: Qt.alpha(page.themeData.scheme.primary, 0.12)
                                        IconImage {
                                            anchors.centerIn: parent
                                            sourceSize: Qt.size(22, 22)
                                            source: "qrc:/assets/icons/" + modelData.icon + ".svg"
                                            color: page.themeData.scheme.primary
                                        }
                                    }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 2
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            wrapMode: Text.Wrap
                                            text: modelData.title
                                            font: page.themeData.text.titleSmall.font
                                            color: page.themeData.scheme.onSurface
                                            Accessible.role: Accessible.StaticText
                                            Accessible.name: text
                                        }
                                        Text {
                                            textFormat: Text.PlainText
                                            Layout.fillWidth: true
                                            wrapMode: Text.Wrap
                                            text: modelData.detail
                                            font: page.themeData.text.bodySmall.font
                                            color: page.themeData.scheme.onSurfaceVariant
                                            Accessible.role: Accessible.StaticText
                                            Accessible.name: text
                                        }
                                    }
                                    Text {
                                        textFormat: Text.PlainText
                                        objectName: "action-count"
                                        text: modelData.count
                                        font: page.themeData.text.headlineSmall.font
                                        color: page.themeData.scheme.primary
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: text
                                    }
                                    IconImage {
                                        sourceSize: Qt.size(20, 20)
                                        source: "qrc:/assets/icons/chevron_right.svg"
                                        color: page.themeData.scheme.onSurfaceVariant
                                    }
                                }
                            }
                        }
                    }
                    RowLayout {
                        objectName: "actions-done"
                        visible: (page.view.actions || []).length === 0
                        width: parent.width
                        spacing: 8
                        IconImage {
                            sourceSize: Qt.size(20, 20)
                            source: "qrc:/assets/icons/auto_awesome.svg"
                            color: page.themeData.scheme.primary
                        }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "Your library is beautifully up to date."
                            font: page.themeData.text.bodyMedium.font
                            color: page.themeData.scheme.onSurface
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                }
            }

            SectionCard {
                objectName: "progress-card"
                width: parent.width
                title: "Reading progress"
                subtitle: page.view.progressSubtitle || ""

                Column {
                    spacing: 16
                    Repeater {
                        model: 3
                        delegate: Column {
                            required property int index
                            readonly property var bar: (page.view.bars || [])[index] || ({})
                            readonly property color tone: bar.tone === "primary" ? page.themeData.scheme.primary
                                                        : bar.tone === "secondary" ? page.themeData.scheme.secondary
                                                        : page.themeData.scheme.onSurfaceVariant
                            width: parent.width
                            spacing: 6
                            RowLayout {
                                width: parent.width
                                Text {
                                    textFormat: Text.PlainText
                                    Layout.fillWidth: true
                                    text: bar.label || ""
                                    font: page.themeData.text.bodyMedium.font
                                    color: page.themeData.scheme.onSurface
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                                Text {
                                    textFormat: Text.PlainText
                                    objectName: "progress-count-" + index
                                    text: bar.count || ""
                                    font: page.themeData.text.labelLarge.font
                                    color: page.themeData.scheme.onSurface
                                    Accessible.role: Accessible.StaticText
                                    Accessible.name: text
                                }
                            }
                            Rectangle {
                                width: parent.width
                                height: 6
                                radius: 3
                                color: Qt.alpha(tone, 0.16)
                                Rectangle {
                                    width: parent.width * (bar.fraction || 0)
                                    height: parent.height
                                    radius: 3
                                    color: tone
                                }
                            }
                        }
                    }
                }
            }

            SectionCard {
                objectName: "next-read-card"
                visible: page.view.nextRead !== undefined
                width: parent.width
                title: "What should I read next?"
                subtitle: "From your unread shelf, guided by your ratings."

                ItemDelegate {
                    id: nextRead
                    objectName: "next-read"
                    readonly property var book: page.view.nextRead || ({})
                    padding: 4
                    focusPolicy: Qt.StrongFocus
                    Accessible.name: book.title || ""
                    Accessible.description: (book.authors || "") + " " + (book.line || "")
                    Accessible.onPressAction: clicked()
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    onClicked: screen.open("/book/" + book.id)
                    FocusRing {
                        shown: nextRead.visualFocus
                        outset: -2
                        targetRadius: 4
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        BookCover {
                            Layout.preferredWidth: 48
                            Layout.preferredHeight: 72
                            context: page.context
                            title: nextRead.book.title || ""
                            coverUrl: nextRead.book.coverUrl || ""
                            localCoverPath: nextRead.book.localCoverPath || ""
                            bookId: nextRead.book.id === undefined ? null : nextRead.book.id
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Text {
                                textFormat: Text.PlainText
                                objectName: "next-read-title"
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: nextRead.book.title || ""
                                font: page.themeData.text.titleSmall.font
                                color: page.themeData.scheme.onSurface
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Text {
                                textFormat: Text.PlainText
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: nextRead.book.authors || ""
                                font: page.themeData.text.bodySmall.font
                                color: page.themeData.scheme.onSurfaceVariant
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Text {
                                textFormat: Text.PlainText
                                objectName: "next-read-line"
                                visible: text.length > 0
                                text: nextRead.book.line || ""
                                font: page.themeData.text.labelLarge.font
                                color: page.themeData.scheme.primary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                        }
                        IconImage {
                            sourceSize: Qt.size(20, 20)
                            source: "qrc:/assets/icons/chevron_right.svg"
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                    }
                }
            }

            SectionCard {
                id: personality
                objectName: "personality-card"
                width: parent.width
                title: "Your reading personality"
                subtitle: "The subjects and authors you return to most."

                GridLayout {
                    columns: personality.width >= 560 && AppTheme.textScale <= 1.4 ? 2 : 1
                    columnSpacing: 24
                    rowSpacing: 16
                    Repeater {
                        model: [{ caption: "Top genres", key: "topGenres" }, { caption: "Top authors", key: "topAuthors" }]
                        delegate: ColumnLayout {
                            required property var modelData
                            readonly property var pairs: page.view[modelData.key] || []
                            objectName: "rank-" + modelData.key
                            Layout.fillWidth: true
                            Layout.alignment: Qt.AlignTop
                            spacing: 6
                            Text {
                                textFormat: Text.PlainText
                                text: modelData.caption
                                font: page.themeData.text.titleSmall.font
                                color: page.themeData.scheme.primary
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Text {
                                textFormat: Text.PlainText
                                visible: pairs.length === 0
                                Layout.fillWidth: true
                                wrapMode: Text.Wrap
                                text: "Add genres and authors to your books to reveal this."
                                font: page.themeData.text.bodySmall.font
                                color: page.themeData.scheme.onSurfaceVariant
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                            }
                            Repeater {
                                model: pairs
                                delegate: ColumnLayout {
                                    required property var modelData
                                    Layout.fillWidth: true
                                    spacing: 0
                                    Text {
                                        textFormat: Text.PlainText
                                        Layout.fillWidth: true
                                        elide: Text.ElideRight
                                        text: modelData.text
                                        font: page.themeData.text.bodyMedium.font
                                        color: page.themeData.scheme.onSurface
                                        Accessible.role: Accessible.StaticText
                                        Accessible.name: text
                                    }
                                    Text {
                                        textFormat: Text.PlainText
                                        text: modelData.copies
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
            }

            SectionCard {
                id: valueCard
                objectName: "value-card"
                width: parent.width
                title: "Collection value"
                subtitle: page.view.valueSubtitle || ""

                GridLayout {
                    columns: valueCard.width >= 360 && AppTheme.textScale <= 1.4 ? 2 : 1
                    columnSpacing: 20
                    rowSpacing: 12
                    Item {
                        objectName: "value-ring"
                        Layout.preferredWidth: 88
                        Layout.preferredHeight: 88
                        Canvas {
                            id: ring
                            anchors.fill: parent
                            readonly property real fraction: page.view.ringFraction || 0
                            readonly property color track: Qt.alpha(page.themeData.scheme.primary, 0.16)
                            readonly property color fill: page.themeData.scheme.primary
                            onFractionChanged: requestPaint()
                            onFillChanged: requestPaint()
                            onPaint: {
                                const ctx = getContext("2d")
                                ctx.reset()
                                ctx.lineWidth = 8
                                ctx.strokeStyle = track
                                ctx.beginPath()
                                ctx.arc(width / 2, height / 2, width / 2 - 6, 0, 2 * Math.PI)
                                ctx.stroke()
                                ctx.strokeStyle = fill
                                ctx.lineCap = "round"
                                ctx.beginPath()
                                ctx.arc(width / 2, height / 2, width / 2 - 6, -Math.PI / 2,
                                        -Math.PI / 2 + 2 * Math.PI * fraction)
                                if (fraction > 0)
                                    ctx.stroke()
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "value-ring-text"
                            anchors.centerIn: parent
                            text: page.view.ringText || ""
                            font: page.themeData.text.titleMedium.font
                            color: page.themeData.scheme.onSurface
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            textFormat: Text.PlainText
                            objectName: "value-text"
                            Layout.fillWidth: true
                            text: page.view.valueText || ""
                            fontSizeMode: Text.HorizontalFit
                            minimumPixelSize: 12
                            font: page.themeData.text.headlineMedium.font
                            color: page.themeData.scheme.primary
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "From values you\u2019ve added and estimates we found. Books on loan are included."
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
}
