import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.import

// The CSV import. Reading, matching, previewing and importing live in
// ImportPreviewScreenModel; this file lays the sections out in one column.
// The column drop-downs and the row errors are lists of their own, so a file
// with a very wide header or many bad rows builds only what is on screen.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 760))

    objectName: "import-screen"
    background: Rectangle { color: page.themeData.page.background }

    ImportPreviewScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        title: "Import CSV"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    component BodyText: Label {
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        width: parent ? parent.width : implicitWidth
        font: page.themeData.text.bodyMedium.font
        color: page.themeData.scheme.onSurface
    }

    function showMessage() {
        if (!messageNote.visible)
            return
        // The column places a note that just appeared at its next polish:
        // now, so that the height scrolled to includes it.
        column.forceLayout()
        const bottom = messageNote.mapToItem(flick.contentItem, 0, messageNote.height).y + 16
        const most = Math.max(0, flick.contentHeight - flick.height)
        if (bottom > flick.contentY + flick.height)
            flick.contentY = Math.min(most, bottom - flick.height)
    }

    Flickable {
        id: flick
        objectName: "import-list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: (flick.width - width) / 2
            y: 8
            width: page.columnWidth
            spacing: 0

            SettingsSectionHeader { title: "Choose a file"; first: true }
            SettingsGroup {
                width: parent.width
                SettingsGroupBody {
                    Column {
                        spacing: 8
                        BodyText {
                            text: "Bring in books from a Veltrane, Goodreads or StoryGraph CSV export."
                        }
                        BodyText {
                            text: "A CSV holds only part of each book. To move a whole library, use a full backup instead."
                            font: page.themeData.text.bodySmall.font
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                        StyledButton {
                            objectName: "import-choose"
                            kind: "filled"
                            text: "Choose CSV file"
                            enabled: screen.canChoose
                            onClicked: screen.chooseFile()
                        }
                    }
                }
            }

            SettingsSectionHeader { visible: screen.hasFile; title: "Match columns" }
            SettingsGroup {
                visible: screen.hasFile
                width: parent.width
                SettingsGroupBody {
                    Column {
                        spacing: 8
                        BodyText {
                            objectName: "import-file-name"
                            text: screen.fileName
                            font: page.themeData.text.titleSmall.font
                            wrapMode: Text.WrapAnywhere
                        }
                        SettingsNote {
                            objectName: "import-library-changed"
                            visible: !screen.fileLibraryCurrent
                            width: parent.width
                            tone: SettingsNoteTone.Error
                            text: "Library changed. Choose this file again to preview it for the current library. Rows already imported stay in the original library."
                        }
                        BodyText { text: "Match each column to a book detail, or ignore it. Title is required." }
                        BodyText {
                            text: "Importing the same file with the same choices picks up where it left off."
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                        // Every column's control is made, in column order,
                        // inside the page's own scrolling: Tab visits them
                        // all in that order, and the page follows the focus.
                        Column {
                            id: columnList
                            objectName: "import-columns"
                            width: parent.width
                            spacing: 4
                            Repeater {
                                model: screen.columns
                                delegate: RowLayout {
                                    id: columnRow
                                    required property int column
                                    required property string label
                                    required property int choice
                                    objectName: "csv-column-" + column
                                    width: columnList.width
                                    spacing: 12
                                    Label {
                                        text: columnRow.label
                                        textFormat: Text.PlainText
                                        elide: Text.ElideRight
                                        font: page.themeData.text.bodyMedium.font
                                        color: page.themeData.scheme.onSurface
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 1
                                    }
                                    ThemedComboBox {
                                        objectName: "csv-column-choice-" + columnRow.column
                                        model: screen.choices
                                        currentIndex: columnRow.choice
                                        enabled: screen.columnsEnabled
                                        Layout.fillWidth: true
                                        Layout.preferredWidth: 1
                                        Accessible.name: columnRow.label
                                        onActivated: (index) => screen.setColumnChoice(columnRow.column, index)
                                    }
                                }
                            }
                        }
                    }
                }
            }

            SettingsSectionHeader { visible: screen.hasPreview; title: "Preview" }
            SettingsGroup {
                visible: screen.hasPreview
                width: parent.width
                SettingsGroupBody {
                    Column {
                        spacing: 8
                        Label {
                            objectName: "import-book-count"
                            text: screen.bookCountText
                            textFormat: Text.PlainText
                            font: page.themeData.text.headlineSmall.font
                            color: page.themeData.scheme.onSurface
                        }
                        BodyText { objectName: "import-row-counts"; text: screen.rowCountsText }
                        ListView {
                            objectName: "import-errors"
                            visible: screen.errorCount > 0
                            width: parent.width
                            height: Math.min(contentHeight, 320)
                            clip: true
                            interactive: contentHeight > height
                            boundsBehavior: Flickable.StopAtBounds
                            reuseItems: true
                            spacing: 4
                            model: screen.errors
                            ScrollBar.vertical: ScrollBar {}
                            delegate: SettingsNote {
                                required property string display
                                width: ListView.view.width
                                tone: SettingsNoteTone.Error
                                text: display
                            }
                        }
                        Repeater {
                            model: screen.firstBooks
                            delegate: Column {
                                required property var modelData
                                objectName: "import-book"
                                width: parent.width
                                spacing: 2
                                Label {
                                    text: modelData.title
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    width: parent.width
                                    font: page.themeData.text.titleSmall.font
                                    color: page.themeData.scheme.onSurface
                                }
                                Label {
                                    text: modelData.summary
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    width: parent.width
                                    maximumLineCount: 8
                                    elide: Text.ElideRight
                                    font: page.themeData.text.bodySmall.font
                                    color: page.themeData.scheme.onSurfaceVariant
                                }
                            }
                        }
                        BodyText {
                            objectName: "import-more-books"
                            visible: text !== ""
                            text: screen.moreBooksText
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                        Flow {
                            width: parent.width
                            spacing: 8
                            StyledButton {
                                objectName: "import-start"
                                kind: "filled"
                                text: screen.importLabel
                                enabled: screen.canImport
                                onClicked: screen.startImport()
                            }
                            StyledButton {
                                objectName: "import-pause"
                                visible: screen.importing
                                kind: "outlined"
                                text: screen.pauseRequested ? "Pausing…" : "Pause"
                                enabled: !screen.pauseRequested
                                onClicked: screen.pause()
                            }
                        }
                        ProgressBar {
                            objectName: "import-progress"
                            visible: screen.hasProgress
                            width: parent.width
                            value: screen.progressFraction
                        }
                        BodyText {
                            objectName: "import-progress-text"
                            visible: screen.hasProgress
                            text: screen.progressText
                            Accessible.name: screen.progressSpoken
                        }
                    }
                }
            }

            ProgressBar {
                objectName: "import-reading"
                visible: screen.busy && !screen.hasProgress && !screen.importing
                indeterminate: true
                width: parent.width
                topPadding: 16
            }

            Item { width: 1; height: 16; visible: screen.message !== "" }
            SettingsNote {
                id: messageNote
                objectName: "import-message"
                visible: screen.message !== ""
                width: parent.width
                tone: SettingsNoteTone.Info
                selectable: true
                text: screen.message
                // The result lands at the foot of a long preview: it is
                // scrolled into view once the column has its place.
                onVisibleChanged: if (visible) Qt.callLater(page.showMessage)
                onTextChanged: if (visible) Qt.callLater(page.showMessage)
            }
        }
    }
}
