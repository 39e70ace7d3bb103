import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.add

// The review of looked-up edition details: one tick row per suggestion.
// MetadataReviewDialog holds the selection and closes the dialog.
AppDialog {
    id: dialog

    required property MetadataReviewDialog model

    objectName: "metadata-review"
    title: "Review edition details"
    width: Math.min(parent ? parent.width - 32 : 560, 560 + leftPadding + rightPadding)
    height: Math.min(implicitHeight, parent ? parent.height - 48 : implicitHeight)

    header: DialogTitle {
        objectName: "metadata-review-title"
        themeData: dialog.themeData
        text: dialog.title
    }

    contentItem: Flickable {
        id: flick
        implicitHeight: body.implicitHeight
        contentWidth: width
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: body
            width: flick.width
            spacing: 12

            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Choose which suggestions to put in your draft. Your existing details stay unless selected. Save the book when you are ready."
                font: dialog.themeData.dialog.contentStyle.font
                color: dialog.themeData.dialog.contentStyle.color
            }

            Repeater {
                model: dialog.model ? dialog.model.rows : []

                delegate: RowLayout {
                    id: row
                    required property var modelData
                    objectName: "metadata-" + modelData.key
                    Layout.fillWidth: true
                    spacing: 4

                    CheckBox {
                        id: box
                        objectName: row.objectName + "-box"
                        Layout.alignment: Qt.AlignTop
                        checked: row.modelData.selected
                        Accessible.name: row.modelData.label
                        onToggled: dialog.model.setSelected(row.modelData.key, checked)
                    }

                    ColumnLayout {
                        Layout.fillWidth: true
                        Layout.topMargin: 10
                        spacing: 2

                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: row.modelData.label
                            font: dialog.themeData.text.titleSmall.font
                            color: dialog.themeData.scheme.onSurface
                            MouseArea {
                                anchors.fill: parent
                                onClicked: box.toggle(), box.toggled()
                            }
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: row.objectName + "-current"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            maximumLineCount: 4
                            elide: Text.ElideRight
                            text: row.modelData.currentLine
                            font: dialog.themeData.text.bodySmall.font
                            color: dialog.themeData.scheme.onSurfaceVariant
                        }
                        Text {
                            textFormat: Text.PlainText
                            objectName: row.objectName + "-suggestion"
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            maximumLineCount: 6
                            elide: Text.ElideRight
                            text: row.modelData.suggestionLine
                            font: dialog.themeData.text.bodyMedium.font
                            color: dialog.themeData.scheme.onSurface
                        }
                        Item {
                            visible: row.modelData.hasCover
                            Layout.topMargin: 6
                            Layout.preferredWidth: 80
                            Layout.preferredHeight: 110

                            Image {
                                id: cover
                                objectName: row.objectName + "-cover"
                                anchors.fill: parent
                                fillMode: Image.PreserveAspectFit
                                asynchronous: true
                                source: row.modelData.coverUrl
                                visible: status === Image.Ready
                                Accessible.role: Accessible.Graphic
                                Accessible.name: "Suggested edition cover"
                            }
                            Rectangle {
                                anchors.fill: parent
                                visible: cover.status !== Image.Ready
                                radius: 4
                                color: dialog.themeData.scheme.surfaceContainerHighest
                                Text {
                                    textFormat: Text.PlainText
                                    objectName: row.objectName + "-cover-unavailable"
                                    anchors.fill: parent
                                    anchors.margins: 4
                                    visible: cover.status === Image.Error || cover.source.toString().length === 0
                                    wrapMode: Text.Wrap
                                    horizontalAlignment: Text.AlignHCenter
                                    verticalAlignment: Text.AlignVCenter
                                    text: "Cover preview unavailable"
                                    font: dialog.themeData.text.bodySmall.font
                                    color: dialog.themeData.scheme.onSurfaceVariant
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "metadata-keep-draft"
            text: "Keep my draft"
            onClicked: dialog.model.keepDraft()
        }
        StyledButton {
            objectName: "metadata-apply"
            kind: "filled"
            text: "Apply selected"
            onClicked: dialog.model.apply()
        }
    }
}
