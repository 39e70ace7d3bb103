import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.search

// The online title search. The state, the debounce and the generation live
// in BookSearchScreenModel; this file lays out the field and the results.
Page {
    id: page

    required property ScreenContext context
    // The destination shelf from the route: "wishlist" or "library".
    property string list: "library"

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.min(page.width - 32, 760)

    objectName: "book-search-screen"
    background: Rectangle { color: page.themeData.page.background }

    BookSearchScreenModel {
        id: screen
        context: page.context
        list: page.list
    }

    header: Item {
        implicitHeight: bar.implicitHeight

        PageHeader {
            id: bar
            anchors.fill: parent
            title: screen.title
            showBack: page.parent !== null && page.parent.routeIndex > 0
            onBack: page.context.pop()
        }

        IconButton {
            objectName: "search-add-manually"
            anchors.right: parent.right
            anchors.rightMargin: 4
            anchors.verticalCenter: parent.verticalCenter
            label: "Add manually"
            icon.source: "qrc:/assets/icons/edit_note.svg"
            iconColor: page.themeData.appBar.iconColor
            onClicked: screen.addManually()
        }
    }

    Item {
        id: fieldRow
        x: (page.width - page.columnWidth) / 2
        y: 12
        width: page.columnWidth
        height: field.implicitHeight

        LabelledField {
            id: field
            objectName: "search-field"
            anchors.fill: parent
            label: "Title, author, ISBN, or subject"
            leftPadding: 44
            rightPadding: 52
            focus: true
            inputMethodHints: Qt.ImhNoPredictiveText
            EnterKey.type: Qt.EnterKeySearch
            onTextEdited: screen.edit(text)
            onAccepted: screen.search()
            // Down goes on to the results, as Tab does.
            Keys.onDownPressed: event => {
                if (results.visible && results.count > 0)
                    results.forceActiveFocus(Qt.TabFocusReason)
                else
                    event.accepted = false
            }
            Component.onCompleted: forceActiveFocus()
            Shortcut {
                sequence: "Ctrl+F"
                enabled: field.visible && field.enabled
                onActivated: field.forceActiveFocus(Qt.ShortcutFocusReason)
            }

            IconImage {
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: 22
                height: 22
                sourceSize: Qt.size(22, 22)
                source: "qrc:/assets/icons/search.svg"
                color: page.themeData.scheme.onSurfaceVariant
                Accessible.ignored: true
            }
        }

        BusyIndicator {
            objectName: "search-progress"
            anchors.right: parent.right
            anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            width: 32
            height: 32
            visible: screen.searching
            running: visible
        }

        IconButton {
            objectName: "search-go"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            visible: !screen.searching
            label: "Search books"
            icon.source: "qrc:/assets/icons/arrow_forward.svg"
            iconColor: page.themeData.scheme.primary
            onClicked: screen.search()
        }
    }

    Item {
        id: area
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: fieldRow.bottom
        anchors.topMargin: 12
        anchors.bottom: parent.bottom

        CalmEmptyState {
            objectName: "search-guide"
            anchors.centerIn: parent
            width: Math.min(parent.width, 480)
            visible: screen.shown === "guide"
            iconSource: "qrc:/assets/icons/explore.svg"
            title: "Find your next book"
            message: "Search by title, author, ISBN or topic. Review the details, then choose Library or Wishlist."
        }

        Text {
            textFormat: Text.PlainText
            objectName: "search-searching"
            anchors.centerIn: parent
            visible: screen.shown === "searching"
            text: "Searching…"
            font: page.themeData.text.bodyLarge.font
            color: page.themeData.scheme.onSurfaceVariant
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }

        CalmEmptyState {
            objectName: "search-error"
            anchors.centerIn: parent
            width: Math.min(parent.width, 480)
            visible: screen.shown === "error"
            iconSource: "qrc:/assets/icons/wifi_off.svg"
            title: "Search didn’t finish"
            message: screen.errorText
            buttonText: "Retry"
            onButtonClicked: screen.search()
        }

        CalmEmptyState {
            objectName: "search-nothing"
            anchors.centerIn: parent
            width: Math.min(parent.width, 480)
            visible: screen.shown === "nothing"
            iconSource: "qrc:/assets/icons/search_off.svg"
            title: "No matches yet"
            message: "Try another title, author or ISBN."
        }

        ListView {
            id: results
            objectName: "search-results"
            anchors.fill: parent
            visible: screen.shown === "results"
            clip: true
            model: screen.results
            bottomMargin: 16
            ScrollBar.vertical: ScrollBar {}
            // One stop in the Tab order: Up and Down move through the
            // results, Enter or Space opens the one with the ring.
            activeFocusOnTab: true
            keyNavigationEnabled: true
            onActiveFocusChanged: if (activeFocus) positionViewAtIndex(currentIndex, ListView.Contain)
            Keys.onReturnPressed: screen.showResult(currentIndex)
            Keys.onEnterPressed: screen.showResult(currentIndex)
            Keys.onSpacePressed: screen.showResult(currentIndex)

            delegate: ItemDelegate {
                id: row

                required property var modelData
                required property int index

                objectName: "search-result-" + index
                x: (results.width - page.columnWidth) / 2
                width: page.columnWidth
                height: Math.max(72, texts.implicitHeight) + 20
                padding: 0
                focusPolicy: Qt.NoFocus
                Accessible.name: modelData.title + ", " + modelData.authorLine
                Accessible.onPressAction: screen.showResult(index)
                onClicked: screen.showResult(index)

                FocusRing {
                    objectName: "search-result-focus"
                    shown: row.ListView.isCurrentItem && results.activeFocus
                    outset: -2
                    targetRadius: 4
                }

                contentItem: Item {
                    Rectangle {
                        id: thumb
                        objectName: "search-result-thumb"
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 48
                        height: 72
                        radius: 4
                        clip: true
                        color: Qt.alpha(page.themeData.scheme.primary, 0.12)

                        readonly property bool showsPicture: cover.status === Image.Ready

                        Image {
                            id: cover
                            objectName: "search-result-cover"
                            anchors.fill: parent
                            source: row.modelData.coverUrl
                            fillMode: Image.PreserveAspectCrop
                            asynchronous: true
                            sourceSize: Qt.size(96, 144)
                            visible: status === Image.Ready
                        }

                        IconImage {
                            objectName: "search-result-placeholder"
                            anchors.centerIn: parent
                            width: 24
                            height: 24
                            sourceSize: Qt.size(24, 24)
                            visible: !thumb.showsPicture
                            source: "qrc:/assets/icons/menu_book.svg"
                            color: page.themeData.scheme.primary
                            Accessible.ignored: true
                        }
                    }

                    Column {
                        id: texts
                        anchors.left: thumb.right
                        anchors.leftMargin: 16
                        anchors.right: chevron.left
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 4

                        Text {
                            textFormat: Text.PlainText
                            objectName: "search-result-title"
                            width: parent.width
                            text: row.modelData.title
                            wrapMode: Text.Wrap
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            font: page.themeData.text.titleMedium.font
                            color: page.themeData.text.titleMedium.color
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: "search-result-authors"
                            width: parent.width
                            text: row.modelData.authorLine
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font: page.themeData.text.bodyMedium.font
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                    }

                    IconImage {
                        id: chevron
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        width: 24
                        height: 24
                        sourceSize: Qt.size(24, 24)
                        source: "qrc:/assets/icons/chevron_right.svg"
                        color: page.themeData.scheme.onSurfaceVariant
                        Accessible.ignored: true
                    }
                }

                Rectangle {
                    anchors.bottom: parent.bottom
                    x: 72
                    width: parent.width - 72
                    height: 1
                    visible: row.index < results.count - 1
                    color: Qt.alpha(page.themeData.scheme.outlineVariant, 0.35)
                }
            }
        }
    }
}
