import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.review

// "Review sync conflicts": one card per stored conflict with both sides of
// each conflicting field. The reading and the resolutions live in
// SyncConflictsScreenModel; this file lays out the cards.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    readonly property real columnWidth: Math.max(0, Math.min(page.width - 32, 760))

    objectName: "sync-conflicts-screen"
    background: Rectangle { color: page.themeData.page.background }

    SyncConflictsScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        eyebrow: "SYNC"
        title: "Review sync conflicts"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    BusyIndicator {
        objectName: "conflicts-loading"
        anchors.centerIn: parent
        visible: screen.body === "loading"
        running: visible
    }

    CalmEmptyState {
        objectName: "conflicts-failed"
        anchors.fill: parent
        visible: screen.body === "failed"
        iconSource: "qrc:/assets/icons/error_outline.svg"
        title: "Couldn’t load conflicts"
        message: screen.errorText
        liveRegion: true
    }

    CalmEmptyState {
        objectName: "conflicts-empty"
        anchors.fill: parent
        visible: screen.body === "empty"
        iconSource: "qrc:/assets/icons/check.svg"
        title: "No sync conflicts"
        message: "Everything on this device matches your account."
        liveRegion: true
    }

    ListView {
        id: list
        objectName: "conflicts-list"
        anchors.fill: parent
        visible: screen.body === "items"
        clip: true
        model: screen.cardModel
        spacing: 12
        topMargin: 16
        bottomMargin: 16
        ScrollBar.vertical: ScrollBar {}

        delegate: Item {
            id: entry

            required property int index
            required property string heading
            required property string summary
            required property var fieldLines

            objectName: "conflict-card-" + index
            width: list.width
            implicitHeight: card.height

            Rectangle {
                id: card
                x: (list.width - page.columnWidth) / 2
                width: page.columnWidth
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
                        objectName: "conflict-heading"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: entry.heading
                        font: page.themeData.text.titleMedium.font
                        color: page.themeData.text.titleMedium.color
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }

                    Text {
                        textFormat: Text.PlainText
                        objectName: "conflict-summary"
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: entry.summary
                        font: page.themeData.text.bodyMedium.font
                        color: page.themeData.scheme.onSurface
                    }

                    Repeater {
                        model: entry.fieldLines

                        Text {
                            required property string modelData
                            textFormat: Text.PlainText
                            objectName: "conflict-field-line"
                            width: body.width
                            wrapMode: Text.Wrap
                            text: modelData
                            font: page.themeData.text.bodySmall.font
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                    }

                    Text {
                        textFormat: Text.PlainText
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: "Your edit is kept safe until you choose."
                        font: page.themeData.text.bodySmall.font
                        color: page.themeData.scheme.onSurfaceVariant
                    }

                    Flow {
                        width: parent.width
                        spacing: 8

                        StyledButton {
                            objectName: "conflict-use-account"
                            kind: "outlined"
                            text: "Use account version"
                            onClicked: screen.resolve(entry.index, false)
                        }

                        StyledButton {
                            objectName: "conflict-keep-mine"
                            kind: "filled"
                            text: "Keep my changes"
                            onClicked: screen.resolve(entry.index, true)
                        }
                    }
                }
            }
        }
    }
}
