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
import Veltrane.features.value
import Veltrane.features.book

// The book page. What it shows and every action live in
// BookDetailScreenModel; this file lays out the page states and the body
// of a present copy.
Page {
    id: page

    required property ScreenContext context
    // The copy's row id (the route's "id").
    property var routeId: 0

    readonly property alias screen: screen
    readonly property var themeData: AppTheme.current
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 760))
    // Large text puts the title block under a smaller cover.
    readonly property bool stackedHeader: AppTheme.textScale > 1.4

    objectName: "book-detail-screen"
    // The keys start on the page's first control, not in a field further down.
    readonly property bool keysStartOnField: false
    background: Rectangle { color: page.themeData.page.background }

    BookDetailScreenModel {
        id: screen
        context: page.context
        bookId: page.routeId
    }

    header: Item {
        implicitHeight: bar.implicitHeight

        PageHeader {
            id: bar
            anchors.fill: parent
            title: ""
            showBack: page.parent !== null && page.parent.routeIndex > 0
            onBack: page.context.pop()
        }

        Row {
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            visible: screen.pageState === "loaded"

            IconButton {
                objectName: "book-edit"
                label: "Edit"
                icon.source: "qrc:/assets/icons/edit.svg"
                iconColor: page.themeData.appBar.iconColor
                onClicked: screen.edit()
            }
            IconButton {
                objectName: "book-remove"
                label: "Remove"
                icon.source: "qrc:/assets/icons/delete_outlined.svg"
                iconColor: page.themeData.appBar.iconColor
                onClicked: screen.remove()
            }
        }
    }

    // --- the states without a copy -------------------------------------------------

    BusyIndicator {
        objectName: "book-loading"
        anchors.centerIn: parent
        visible: screen.pageState === "loading"
        running: visible
    }

    Text {
        textFormat: Text.PlainText
        objectName: screen.pageState === "failed" ? "book-failure" : "book-not-found"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        visible: screen.pageState === "failed" || screen.pageState === "missing"
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: screen.pageState === "failed" ? screen.failureText : "Book not found"
        font: page.themeData.text.bodyLarge.font
        color: page.themeData.scheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    // --- a present copy ------------------------------------------------------------

    component StarRating: Row {
        id: stars

        property int filled: 0
        signal rated(int stars)

        objectName: "book-stars"
        spacing: 0

        Repeater {
            model: 5
            delegate: IconButton {
                id: star

                required property int index
                readonly property int number: index + 1
                readonly property bool lit: number <= stars.filled

                objectName: "book-star-" + number
                width: 40
                height: 40
                padding: 8
                icon.source: lit ? "qrc:/assets/icons/star.svg" : "qrc:/assets/icons/star_outlined.svg"
                iconColor: lit ? page.themeData.accent.star : page.themeData.scheme.onSurfaceVariant
                icon.width: 24
                icon.height: 24
                label: number + " of 5 stars"
                Accessible.checkable: true
                Accessible.checked: lit
                onClicked: stars.rated(number)
            }
        }
    }

    component StatusControl: Rectangle {
        id: control

        property int current: 0
        signal chosen(int status)

        // The segments' text grows with the desktop's only up to 1.4 times.
        readonly property var baseStyle: page.themeData.text.labelLarge
        readonly property real cappedSize: Math.round(baseStyle.size / Math.max(AppTheme.textScale, 0.01)
                                                      * Math.min(AppTheme.textScale, 1.4))

        objectName: "book-status"
        implicitHeight: Math.max(40, cappedSize * 2.6)
        radius: height / 2
        color: "transparent"
        Accessible.role: Accessible.Grouping
        Accessible.name: "Reading status"

        Row {
            anchors.fill: parent

            Repeater {
                model: ["Unread", "Reading", "Read"]
                delegate: AbstractButton {
                    id: segment

                    required property string modelData
                    required property int index
                    readonly property bool selected: index === control.current

                    objectName: "book-status-" + modelData.toLowerCase()
                    width: control.width / 3
                    height: control.height
                    focusPolicy: Qt.StrongFocus
                    Accessible.role: Accessible.RadioButton
                    Accessible.name: modelData
                    Accessible.checkable: true
                    Accessible.checked: selected
                    Accessible.onPressAction: control.chosen(index)
                    Keys.onReturnPressed: control.chosen(index)
                    Keys.onEnterPressed: control.chosen(index)
                    onClicked: control.chosen(index)

                    // The end segments round their outer corners: a rounded
                    // box reaching past the inner edge, cut at the segment.
                    background: Item {
                        clip: true
                        Rectangle {
                            readonly property real reach: segment.index === 1 ? 0 : control.radius
                            x: segment.index === 2 ? -reach : 0
                            width: parent.width + reach
                            height: parent.height
                            radius: reach
                            color: segment.selected ? page.themeData.scheme.secondaryContainer
                                                    : segment.hovered ? Qt.alpha(page.themeData.scheme.onSurface, 0.06)
                                                                      : "transparent"
                        }
                        Rectangle {
                            visible: segment.index > 0
                            width: 1
                            height: parent.height
                            color: page.themeData.scheme.outline
                        }
                    }
                    contentItem: Item {
                        Row {
                            anchors.centerIn: parent
                            spacing: 6
                            IconImage {
                                visible: segment.selected
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18
                                height: 18
                                sourceSize: Qt.size(18, 18)
                                source: "qrc:/assets/icons/check.svg"
                                color: page.themeData.scheme.onSecondaryContainer
                                Accessible.ignored: true
                            }
                            Text {
                                textFormat: Text.PlainText
                                anchors.verticalCenter: parent.verticalCenter
                                text: segment.modelData
                                font.family: control.baseStyle.family
                                font.weight: control.baseStyle.weight
                                font.pixelSize: control.cappedSize
                                color: segment.selected ? page.themeData.scheme.onSecondaryContainer
                                                        : page.themeData.scheme.onSurface
                                Accessible.ignored: true
                            }
                        }
                    }

                    FocusRing {
                        shown: segment.visualFocus
                        outset: -3
                    }
                }
            }
        }

        // The outline above the segments' fills.
        Rectangle {
            anchors.fill: parent
            radius: control.radius
            color: "transparent"
            border.width: 1
            border.color: page.themeData.scheme.outline
        }
    }

    Flickable {
        id: scroll
        objectName: "book-detail-scroll"
        anchors.fill: parent
        visible: screen.pageState === "loaded"
        // It scrolls (and overscrolls) also when the content is short.
        flickableDirection: Flickable.VerticalFlick
        contentWidth: width
        contentHeight: body.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            x: (scroll.width - page.columnWidth) / 2
            y: 16
            width: page.columnWidth
            spacing: 24

            // _Detail::_header
            Item {
                id: header
                objectName: "book-header"
                Layout.fillWidth: true
                implicitHeight: page.stackedHeader ? coverFrame.height + 16 + texts.implicitHeight
                                                   : Math.max(coverFrame.height, texts.implicitHeight)

                Item {
                    id: coverFrame
                    objectName: "book-cover-frame"
                    width: page.stackedHeader ? 112 : 124
                    height: page.stackedHeader ? 168 : 186

                    // A soft drop shadow below the frame.
                    Rectangle {
                        y: 2
                        width: coverFrame.width
                        height: coverFrame.height
                        radius: 6
                        color: Qt.rgba(0, 0, 0, page.themeData.accent.coverShadow.a / 2)
                    }
                    Rectangle {
                        x: -2
                        y: 5
                        width: coverFrame.width + 4
                        height: coverFrame.height + 2
                        radius: 8
                        color: Qt.rgba(0, 0, 0, page.themeData.accent.coverShadow.a / 4)
                    }
                    Rectangle {
                        anchors.fill: parent
                        radius: 6
                        color: page.themeData.scheme.surfaceContainerHighest
                    }

                    BookCover {
                        anchors.fill: parent
                        context: page.context
                        bookId: screen.bookId
                        title: screen.title
                        coverUrl: screen.coverUrl
                        localCoverPath: screen.localCoverPath
                        fillMode: Image.PreserveAspectFit
                    }

                    // Rounds the corners by covering them in the page colour.
                    Canvas {
                        anchors.fill: parent
                        property color paintColor: page.themeData.page.background
                        onPaintColorChanged: requestPaint()
                        onWidthChanged: requestPaint()
                        onHeightChanged: requestPaint()
                        onPaint: {
                            const ctx = getContext("2d")
                            ctx.reset()
                            if (width <= 0 || height <= 0)
                                return
                            ctx.fillStyle = paintColor
                            ctx.beginPath()
                            ctx.rect(0, 0, width, height)
                            ctx.roundedRect(0, 0, width, height, 6, 6)
                            ctx.fillRule = Qt.OddEvenFill
                            ctx.fill()
                        }
                    }

                    MouseArea {
                        id: coverTap
                        anchors.fill: parent
                        enabled: screen.showAddCover
                        hoverEnabled: enabled
                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                        onClicked: screen.edit()
                    }

                    Rectangle {
                        id: addCover
                        objectName: "book-add-cover"
                        visible: screen.showAddCover
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        anchors.margins: 6
                        width: 32
                        height: 32
                        radius: 16
                        color: page.themeData.scheme.primary
                        Accessible.role: Accessible.Button
                        Accessible.name: "Add cover"
                        Accessible.onPressAction: screen.edit()

                        IconImage {
                            anchors.centerIn: parent
                            width: 18
                            height: 18
                            sourceSize: Qt.size(18, 18)
                            source: "qrc:/assets/icons/add_a_photo.svg"
                            color: page.themeData.scheme.onPrimary
                            Accessible.ignored: true
                        }

                        ToolTip.visible: coverTap.containsMouse
                        ToolTip.text: "Add cover"
                    }
                }

                ColumnLayout {
                    id: texts
                    x: page.stackedHeader ? 0 : coverFrame.width + 20
                    y: page.stackedHeader ? coverFrame.height + 16 : 0
                    width: header.width - x
                    spacing: 6

                    Text {
                        textFormat: Text.PlainText
                        objectName: "book-title"
                        Layout.fillWidth: true
                        text: screen.title
                        wrapMode: Text.Wrap
                        font: page.themeData.text.headlineSmall.font
                        color: page.themeData.text.headlineSmall.color
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "book-authors"
                        Layout.fillWidth: true
                        text: screen.authorsText
                        wrapMode: Text.Wrap
                        font: page.themeData.text.bodyLarge.font
                        color: page.themeData.scheme.onSurfaceVariant
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Text {
                        textFormat: Text.PlainText
                        objectName: "book-series"
                        Layout.fillWidth: true
                        visible: screen.seriesLine.length > 0
                        text: screen.seriesLine
                        wrapMode: Text.Wrap
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.text.bodyMedium.color
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    StarRating {
                        Layout.topMargin: 4
                        Layout.leftMargin: -8
                        filled: screen.filledStars
                        onRated: (stars) => screen.setRating(stars)
                    }
                }
            }

            StyledButton {
                objectName: "book-move-to-library"
                visible: screen.wishlist
                Layout.alignment: Qt.AlignLeft
                kind: "filled"
                text: "Move to Library"
                icon.source: "qrc:/assets/icons/library_books.svg"
                onClicked: screen.moveToLibrary()
            }

            StatusControl {
                visible: !screen.wishlist
                Layout.fillWidth: true
                Layout.maximumWidth: 520
                current: screen.statusIndex
                onChosen: (status) => screen.setStatus(status)
            }

            DetailSection {
                objectName: "book-price-alert-section"
                visible: screen.wishlist
                Layout.fillWidth: true
                title: "Price alert"

                DetailGroupCard {
                    // _PriceAlertTile
                    DetailRow {
                        objectName: "book-price-alert"
                        iconSource: "qrc:/assets/icons/notifications_outlined.svg"
                        title: "Price alert"
                        subtitle: screen.priceAlertSubtitle
                        tappable: true
                        onTapped: screen.editPriceAlert()
                    }
                }
            }

            DetailSection {
                objectName: "book-value-section"
                visible: !screen.wishlist
                Layout.fillWidth: true
                title: "Value"

                BookValuePanel {
                    context: page.context
                    uuid: screen.uuid
                    hasEstimatedValue: screen.hasEstimatedValue
                    onEditValueRequested: screen.editValue()
                }
            }

            DetailSection {
                objectName: "book-your-copy"
                Layout.fillWidth: true
                title: "Your copy"

                DetailGroupCard {
                    // _OwnershipTile
                    DetailRow {
                        objectName: "book-ownership"
                        visible: !screen.wishlist
                        iconSource: screen.ownershipActive ? "qrc:/assets/icons/library_books.svg"
                                                           : "qrc:/assets/icons/call_made.svg"
                        iconColor: screen.ownershipActive ? page.themeData.scheme.primary
                                                          : page.themeData.scheme.secondary
                        title: screen.ownershipTitle
                        subtitle: screen.ownershipSubtitle
                        trailing: StyledButton {
                            objectName: "book-ownership-action"
                            kind: "outlined"
                            text: screen.ownershipButton
                            onClicked: screen.ownershipAction()
                        }
                    }
                    DetailRow {
                        objectName: "book-organization"
                        iconSource: "qrc:/assets/icons/place_outlined.svg"
                        title: "Shelf, location & tags"
                        subtitle: screen.organizationText
                        tappable: true
                        onTapped: screen.organize()
                        trailing: IconButton {
                            objectName: "book-organize"
                            label: "Organize copy"
                            icon.source: "qrc:/assets/icons/chevron_right.svg"
                            onClicked: screen.organize()
                        }
                    }
                }
            }

            DetailSection {
                objectName: "book-details"
                visible: screen.facts.length > 0
                Layout.fillWidth: true
                title: "Details"

                StyledCard {
                    implicitHeight: factColumn.implicitHeight + 32

                    Column {
                        id: factColumn
                        x: 16
                        y: 16
                        width: parent.width - 32
                        spacing: 12

                        Repeater {
                            model: screen.facts
                            delegate: DetailFact {
                                required property var modelData
                                objectName: "book-fact-" + modelData.label.toLowerCase()
                                width: factColumn.width
                                label: modelData.label
                                value: modelData.value
                            }
                        }
                    }
                }
            }

            DetailSection {
                objectName: "book-about"
                visible: screen.description.length > 0
                Layout.fillWidth: true
                title: "About"

                StyledCard {
                    implicitHeight: aboutText.implicitHeight + 32
                    Text {
                        id: aboutText
                        objectName: "book-description"
                        x: 16
                        y: 16
                        width: parent.width - 32
                        text: screen.description
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.text.bodyMedium.color
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            DetailSection {
                objectName: "book-notes"
                visible: screen.notes.length > 0
                Layout.fillWidth: true
                title: "Your notes"

                StyledCard {
                    implicitHeight: notesText.implicitHeight + 32
                    Text {
                        id: notesText
                        objectName: "book-notes-text"
                        x: 16
                        y: 16
                        width: parent.width - 32
                        text: screen.notes
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.text.bodyMedium.color
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
            }

            PurchaseOptionsSection {
                visible: screen.purchaseOptions.length > 0
                Layout.fillWidth: true
                context: page.context
                options: screen.purchaseOptions
            }
        }
    }
}
