import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets

// A calendar dialog for choosing one day between two bounds. Open it with
// openAt("yyyy-MM-dd"); "OK" (or Enter) reports the chosen day through
// picked, "Cancel", Escape or a tap outside close it with nothing. The arrow
// keys move by a day or a week, Page Up and Page Down by a month.
AppDialog {
    id: picker

    property string first: "1900-01-01"
    property string last: "2200-01-01"

    signal picked(string day)

    readonly property alias selected: calendar.selected

    function openAt(day) {
        calendar.start(day)
        open()
    }

    objectName: "date-picker"
    title: "Select date"
    parent: Overlay.overlay
    width: Math.min(parent ? parent.width - 24 : 360, 360)
    height: Math.min(implicitHeight, parent ? parent.height - 24 : implicitHeight)
    padding: 12
    topPadding: 8
    // The chosen day holds the keys, so a screen reader hears the day, not
    // the month.
    onOpened: grid.focusChosen()

    DatePickerModel {
        id: calendar
        first: picker.first
        last: picker.last
    }

    header: ColumnLayout {
        spacing: 0
        Text {
            textFormat: Text.PlainText
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: picker.title
            font: picker.themeData.text.labelLarge.font
            color: picker.themeData.scheme.onSurfaceVariant
        }
        Text {
            textFormat: Text.PlainText
            objectName: "date-picker-selected"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            wrapMode: Text.Wrap
            text: calendar.selectedText
            font: picker.themeData.dialog.titleStyle.font
            color: picker.themeData.dialog.titleStyle.color
        }
    }

    contentItem: ColumnLayout {
        spacing: 4

        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                textFormat: Text.PlainText
                objectName: "date-picker-month"
                Layout.fillWidth: true
                Layout.leftMargin: 12
                text: calendar.monthTitle
                font: picker.themeData.text.titleSmall.font
                color: picker.themeData.scheme.onSurface
            }
            IconButton {
                objectName: "date-picker-previous"
                themeData: picker.themeData
                enabled: calendar.canShowPrevious
                label: "Previous month"
                icon.source: "qrc:/assets/icons/chevron_left.svg"
                onClicked: calendar.showMonths(-1)
            }
            IconButton {
                objectName: "date-picker-next"
                themeData: picker.themeData
                enabled: calendar.canShowNext
                label: "Next month"
                icon.source: "qrc:/assets/icons/chevron_right.svg"
                onClicked: calendar.showMonths(1)
            }
        }

        DayOfWeekRow {
            Layout.fillWidth: true
            locale: grid.locale
            delegate: Text {
                textFormat: Text.PlainText
                required property string shortName
                text: shortName.substring(0, 2)
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                font: picker.themeData.text.bodySmall.font
                color: picker.themeData.scheme.onSurfaceVariant
                Accessible.ignored: true
            }
        }

        MonthGrid {
            id: grid
            objectName: "date-picker-grid"
            Layout.fillWidth: true
            Layout.preferredHeight: 6 * 40
            locale: Qt.locale("en_US")
            year: calendar.year
            month: calendar.month - 1
            Accessible.role: Accessible.Table
            Accessible.name: calendar.monthTitle

            // The cell of the chosen day, once it is made.
            property Item chosenCell: null

            // After a move the chosen day's cell takes the focus; the
            // cells are updated, not made anew, when the month changes.
            function focusChosen() {
                if (grid.chosenCell)
                    grid.chosenCell.forceActiveFocus(Qt.TabFocusReason)
                else
                    grid.forceActiveFocus(Qt.TabFocusReason)
            }
            function moved() {
                Qt.callLater(grid.focusChosen)
            }

            Keys.onLeftPressed: { calendar.moveDays(-1); grid.moved() }
            Keys.onRightPressed: { calendar.moveDays(1); grid.moved() }
            Keys.onUpPressed: { calendar.moveDays(-7); grid.moved() }
            Keys.onDownPressed: { calendar.moveDays(7); grid.moved() }
            Keys.onPressed: event => {
                if (event.key === Qt.Key_PageUp) {
                    calendar.moveMonths(event.modifiers & Qt.ShiftModifier ? -12 : -1)
                    grid.moved()
                    event.accepted = true
                } else if (event.key === Qt.Key_PageDown) {
                    calendar.moveMonths(event.modifiers & Qt.ShiftModifier ? 12 : 1)
                    grid.moved()
                    event.accepted = true
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                           || event.key === Qt.Key_Space) {
                    picker.accept()
                    event.accepted = true
                }
            }

            delegate: Item {
                id: cell
                required property int day
                required property int month
                required property int year
                required property bool today
                readonly property bool inMonth: month === grid.month
                readonly property bool selectable: inMonth && calendar.isSelectable(year, month + 1, day)
                readonly property bool chosen: inMonth && day === calendar.selectedDay
                                               && month + 1 === calendar.selectedMonth && year === calendar.selectedYear
                implicitHeight: 40
                // Tab reaches the chosen day; the arrows move from it.
                activeFocusOnTab: chosen
                onChosenChanged: if (chosen) grid.chosenCell = cell
                Component.onCompleted: if (chosen) grid.chosenCell = cell
                Accessible.role: Accessible.Cell
                Accessible.name: cell.inMonth ? calendar.dayName(cell.year, cell.month + 1, cell.day) : ""
                Accessible.ignored: !cell.inMonth
                Accessible.focusable: cell.selectable
                Accessible.selectable: cell.selectable
                Accessible.selected: cell.chosen

                Rectangle {
                    anchors.centerIn: parent
                    width: Math.min(parent.width, parent.height) - 4
                    height: width
                    radius: width / 2
                    visible: cell.chosen || (cell.today && cell.inMonth)
                    color: cell.chosen ? picker.themeData.scheme.primary : "transparent"
                    border.width: cell.chosen ? 0 : 1
                    border.color: picker.themeData.scheme.primary
                }
                FocusRing {
                    anchors.centerIn: parent
                    width: Math.min(parent.width, parent.height) - 2
                    height: width
                    themeData: picker.themeData
                    shown: cell.chosen && (cell.activeFocus || grid.activeFocus)
                    targetRadius: width / 2
                }
                Text {
                    textFormat: Text.PlainText
                    anchors.centerIn: parent
                    visible: cell.inMonth
                    text: cell.day
                    font: picker.themeData.text.bodyMedium.font
                    color: cell.chosen ? picker.themeData.scheme.onPrimary
                         : cell.selectable ? picker.themeData.scheme.onSurface
                         : Qt.alpha(picker.themeData.scheme.onSurface, 0.38)
                }
                TapHandler {
                    enabled: cell.selectable
                    onTapped: {
                        calendar.select(cell.year, cell.month + 1, cell.day)
                        cell.forceActiveFocus(Qt.MouseFocusReason)
                    }
                    onDoubleTapped: picker.accept()
                }
            }
        }
    }

    footer: DialogFooter {
        Item { Layout.fillWidth: true }
        StyledButton {
            objectName: "date-picker-cancel"
            text: "Cancel"
            onClicked: picker.reject()
        }
        StyledButton {
            objectName: "date-picker-ok"
            kind: "filled"
            text: "OK"
            onClicked: picker.accept()
        }
    }

    onAccepted: picker.picked(calendar.selected)
}
