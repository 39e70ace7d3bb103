import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.add

// The add and edit form. AddEditBookScreen holds the fields, the lookup,
// the cover, the save and the back guard; this file lays them out.
Page {
    id: page

    required property ScreenContext context
    required property string list
    required property var isbn
    required property var edit

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    // Fields side by side split once the window is narrow or the text large.
    readonly property bool narrow: page.width < 380 || AppTheme.textScale > 1.4

    // The window's back key asks here first: the form may hold it.
    function handleBack() {
        screen.requestBack()
        return true
    }

    objectName: "add-edit-screen"
    background: Rectangle { color: page.themeData.page.background }

    AddEditBookScreen {
        id: screen
        context: page.context
    }

    Component.onCompleted: {
        screen.open(page.list, page.isbn, page.edit)
        _focusFirstField()
    }
    // The keys start in the first field once the form shows.
    property bool _firstFieldFocused: false
    function _focusFirstField() {
        if (_firstFieldFocused || screen.loading)
            return
        _firstFieldFocused = true
        isbnField.forceActiveFocus(Qt.TabFocusReason)
    }
    Connections {
        target: screen
        function onBusyChanged() { page._focusFirstField() }
    }
    Component.onDestruction: screen.dispose()

    header: PageHeader {
        title: screen.screenTitle
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: screen.requestBack()

        StyledButton {
            id: saveButton
            objectName: "add-save"
            anchors.right: parent.right
            anchors.rightMargin: 12
            anchors.verticalCenter: parent.verticalCenter
            kind: "text"
            text: screen.saveLabel
            enabled: screen.canSave
            onClicked: screen.save()
            SaveShortcut { button: saveButton }
        }
    }

    component Caption: Text {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        Layout.topMargin: 12
        font: page.themeData.eyebrow.font
        color: page.themeData.eyebrow.color
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }

    component Hint: Text {
        textFormat: Text.PlainText
        Layout.fillWidth: true
        Layout.topMargin: -6
        Layout.leftMargin: 4
        wrapMode: Text.Wrap
        font: page.themeData.text.bodySmall.font
        color: page.themeData.scheme.onSurfaceVariant
    }

    // A text field of the form bound to one of the model's texts.
    component FormField: LabelledField {
        property string modelKey
        Layout.fillWidth: true
        text: screen[modelKey]
        onTextEdited: screen[modelKey] = text
    }

    // A field of several lines with the same visible label.
    component FormArea: ColumnLayout {
        id: area
        property string modelKey
        property string label
        property int lines: 3
        Layout.fillWidth: true
        spacing: 2
        Text {
            textFormat: Text.PlainText
            text: area.label
            font: page.themeData.text.bodySmall.font
            color: input.activeFocus ? page.themeData.scheme.primary : page.themeData.scheme.onSurfaceVariant
            Accessible.ignored: true
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(input.implicitHeight,
                                             input.topPadding + input.bottomPadding
                                             + area.lines * input.font.pixelSize * 1.45)
            MultiLineField {
                id: input
                objectName: area.objectName + "-input"
                text: screen[area.modelKey]
                Accessible.name: area.label
                onTextChanged: if (text !== screen[area.modelKey]) screen[area.modelKey] = text
            }
        }
    }

    BusyIndicator {
        objectName: "add-loading"
        anchors.centerIn: parent
        visible: screen.loading
        running: visible
    }

    Flickable {
        id: flick
        objectName: "add-form"
        visible: !screen.loading
        anchors.fill: parent
        contentWidth: width
        contentHeight: form.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: form
            x: (flick.width - width) / 2
            y: 16
            width: Math.min(flick.width - 32, 640)
            spacing: 12

            Text {
                textFormat: Text.PlainText
                objectName: "add-error"
                Layout.fillWidth: true
                visible: screen.errorText.length > 0
                wrapMode: Text.Wrap
                text: screen.errorText
                font: page.themeData.text.bodyMedium.font
                color: page.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            // The cover picker.
            ColumnLayout {
                Layout.alignment: Qt.AlignHCenter
                spacing: 8

                Rectangle {
                    objectName: "add-cover-preview"
                    Layout.alignment: Qt.AlignHCenter
                    implicitWidth: 120
                    implicitHeight: 180
                    radius: 8
                    color: page.themeData.scheme.surfaceContainerHighest
                    clip: true

                    Image {
                        id: coverImage
                        objectName: "add-cover-image"
                        anchors.fill: parent
                        fillMode: Image.PreserveAspectCrop
                        asynchronous: true
                        cache: false
                        source: screen.coverPreview
                        visible: status === Image.Ready
                        Accessible.role: Accessible.Graphic
                        Accessible.name: "Cover"
                    }
                    IconImage {
                        objectName: coverImage.status === Image.Error ? "add-cover-broken" : "add-cover-empty"
                        anchors.centerIn: parent
                        visible: coverImage.status !== Image.Ready
                        width: 48
                        height: 48
                        sourceSize: Qt.size(48, 48)
                        source: coverImage.status === Image.Error ? "qrc:/assets/icons/broken_image.svg"
                                                                    : "qrc:/assets/icons/add_a_photo.svg"
                        color: page.themeData.scheme.onSurfaceVariant
                        Accessible.role: Accessible.Graphic
                        Accessible.name: coverImage.status === Image.Error ? "Cover could not be loaded" : "No cover"
                    }
                }

                Flow {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: form.width
                    spacing: 8
                    StyledButton {
                        objectName: "add-camera"
                        kind: "outlined"
                        text: "Camera"
                        enabled: screen.cameraAvailable && !screen.saving
                        onClicked: screen.pickFromCamera()
                    }
                    StyledButton {
                        objectName: "add-gallery"
                        kind: "outlined"
                        text: "Gallery"
                        enabled: !screen.saving
                        onClicked: screen.pickFromGallery()
                    }
                    StyledButton {
                        objectName: "add-find-cover"
                        kind: "text"
                        text: "Find cover online"
                        enabled: !screen.lookingUp
                        onClicked: screen.findCoverOnline()
                    }
                }
            }

            Caption { text: "BOOK" }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                FormField {
                    id: isbnField
                    objectName: "add-isbn"
                    modelKey: "isbn"
                    label: "ISBN"
                    inputMethodHints: Qt.ImhPreferNumbers
                    onAccepted: screen.lookUp()
                }
                StyledButton {
                    objectName: "add-lookup"
                    kind: "filled"
                    text: "Look up"
                    enabled: !screen.lookingUp && !screen.saving
                    onClicked: screen.lookUp()
                    BusyIndicator {
                        anchors.left: parent.left
                        anchors.leftMargin: 2
                        anchors.verticalCenter: parent.verticalCenter
                        width: 20
                        height: 20
                        padding: 0
                        visible: screen.lookingUp
                        running: visible
                    }
                }
            }

            FormField {
                objectName: "add-title"
                modelKey: "title"
                label: "Title"
            }
            Text {
                textFormat: Text.PlainText
                objectName: "add-title-error"
                Layout.fillWidth: true
                Layout.topMargin: -6
                Layout.leftMargin: 4
                visible: screen.titleError.length > 0
                text: screen.titleError
                font: page.themeData.text.bodySmall.font
                color: page.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            FormField {
                objectName: "add-authors"
                modelKey: "authors"
                label: "Author(s)"
            }
            Hint { text: "Comma-separated" }

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                FormField {
                    objectName: "add-series"
                    modelKey: "series"
                    label: "Series"
                }
                FormField {
                    objectName: "add-series-number"
                    Layout.fillWidth: false
                    Layout.preferredWidth: 88
                    modelKey: "seriesNumber"
                    label: "#"
                    inputMethodHints: Qt.ImhFormattedNumbersOnly
                }
            }

            Caption { text: "DESCRIPTION & NOTES" }

            FormArea {
                objectName: "add-description"
                modelKey: "description"
                label: "Description"
                lines: 4
            }
            FormArea {
                objectName: "add-notes"
                modelKey: "notes"
                label: "Your notes"
                lines: 3
            }

            // "Publication details", collapsed at first.
            ItemDelegate {
                id: details
                objectName: "add-publication-details"
                property bool expanded: false
                Layout.fillWidth: true
                Layout.topMargin: 4
                padding: 8
                Accessible.role: Accessible.Button
                Accessible.name: "Publication details"
                Accessible.description: "Used for insights and recommendations"
                // A Tab stop that Enter, Space and the accessible press open.
                focusPolicy: Qt.StrongFocus
                Accessible.onPressAction: clicked()
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: expanded = !expanded
                FocusRing {
                    shown: details.visualFocus
                    outset: -2
                    targetRadius: 4
                }
                contentItem: RowLayout {
                    spacing: 8
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Text {
                            textFormat: Text.PlainText
                            text: "Publication details"
                            font: page.themeData.text.titleSmall.font
                            color: page.themeData.scheme.onSurface
                        }
                        Text {
                            textFormat: Text.PlainText
                            Layout.fillWidth: true
                            wrapMode: Text.Wrap
                            text: "Used for insights and recommendations"
                            font: page.themeData.text.bodySmall.font
                            color: page.themeData.scheme.onSurfaceVariant
                        }
                    }
                    IconImage {
                        width: 24
                        height: 24
                        sourceSize: Qt.size(24, 24)
                        source: "qrc:/assets/icons/expand_more.svg"
                        color: page.themeData.scheme.onSurfaceVariant
                        rotation: details.expanded ? 180 : 0
                    }
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                visible: details.expanded
                spacing: 12
                FormField {
                    objectName: "add-publisher"
                    modelKey: "publisher"
                    label: "Publisher"
                }
                GridLayout {
                    Layout.fillWidth: true
                    columns: page.narrow ? 1 : 2
                    columnSpacing: 8
                    rowSpacing: 12
                    FormField {
                        objectName: "add-published-date"
                        modelKey: "publishedDate"
                        label: "Published date"
                    }
                    FormField {
                        objectName: "add-pages"
                        modelKey: "pages"
                        label: "Pages"
                        inputMethodHints: Qt.ImhDigitsOnly
                    }
                }
                FormField {
                    objectName: "add-genres"
                    modelKey: "genres"
                    label: "Genres and subjects"
                }
                Hint { text: "Comma-separated" }
            }

            Caption { text: "SHELF" }

            // Two segments, one selected.
            Row {
                objectName: "add-list"
                Layout.fillWidth: true
                Repeater {
                    model: ["Library", "Wishlist"]
                    delegate: AbstractButton {
                        id: segment
                        required property int index
                        required property string modelData
                        readonly property bool selected: screen.list === index
                        objectName: "add-list-" + modelData.toLowerCase()
                        width: Math.min(form.width, 360) / 2
                        height: 40
                        checkable: false
                        text: modelData
                        Accessible.role: Accessible.RadioButton
                        Accessible.checkable: true
                        Accessible.checked: selected
                        Accessible.name: text
                        Accessible.onPressAction: clicked()
                        onClicked: screen.list = index
                        contentItem: Text {
                            textFormat: Text.PlainText
                            text: segment.text
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            font: page.themeData.segmentedButton.textStyle.font
                            color: segment.selected ? page.themeData.scheme.onSecondaryContainer
                                                    : page.themeData.scheme.onSurface
                        }
                        background: Rectangle {
                            color: segment.selected ? page.themeData.scheme.secondaryContainer : "transparent"
                            border.width: 1
                            border.color: page.themeData.scheme.outline
                            radius: 20
                            // Only the outer corners are round.
                            Rectangle {
                                width: parent.radius
                                height: parent.height
                                x: segment.index === 0 ? parent.width - width : 0
                                color: parent.color
                                border.width: 0
                            }
                            Rectangle {
                                width: 1
                                height: parent.height
                                x: segment.index === 0 ? parent.width - 1 : 0
                                color: page.themeData.scheme.outline
                            }
                            Rectangle {
                                height: 1
                                width: parent.radius
                                x: segment.index === 0 ? parent.width - width : 0
                                color: page.themeData.scheme.outline
                            }
                            Rectangle {
                                height: 1
                                width: parent.radius
                                y: parent.height - 1
                                x: segment.index === 0 ? parent.width - width : 0
                                color: page.themeData.scheme.outline
                            }
                        }
                        FocusRing {
                            shown: segment.visualFocus
                            outset: -2
                            targetRadius: 20
                        }
                    }
                }
            }
        }
    }
}
