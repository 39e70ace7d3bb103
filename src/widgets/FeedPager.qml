import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.theme
import Veltrane.widgets

// The pager under a paged feed: "Previous", the range label and "Next".
// On the first page of a feed that fits on one page it takes no space.
Item {
    id: root

    property int page: 0
    property int pageSize: 50
    // Rows on the shown page.
    property int rowCount: 0
    property int total: 0
    // Kept clear of the system's bottom inset where there is one.
    property real bottomInset: 0

    signal pageRequested(int page)

    readonly property var themeData: AppTheme.current
    readonly property alias rangeLabel: pagerState.rangeLabel

    FeedPagerModel {
        id: pagerState
        page: root.page
        pageSize: root.pageSize
        rowCount: root.rowCount
        total: root.total
    }

    visible: pagerState.shown
    implicitWidth: pagerState.shown ? row.implicitWidth + 16 : 0
    implicitHeight: pagerState.shown ? row.implicitHeight + 8 + bottomInset : 0

    RowLayout {
        id: row
        visible: pagerState.shown
        anchors.horizontalCenter: parent.horizontalCenter
        y: 4
        spacing: 8

        StyledButton {
            id: previousButton
            objectName: "feed-pager-previous"
            kind: "text"
            text: "Previous"
            enabled: pagerState.previousEnabled
            onClicked: root.pageRequested(pagerState.previousPage)
        }

        Text {
            textFormat: Text.PlainText
            objectName: "feed-pager-range"
            // Fractional text widths would otherwise wrap a label that fits.
            Layout.preferredWidth: Math.ceil(implicitWidth)
            Layout.maximumWidth: Math.max(0, root.width - 32 - previousButton.implicitWidth
                                             - nextButton.implicitWidth)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: pagerState.rangeLabel
            font: root.themeData.text.labelMedium.font
            color: root.themeData.scheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }

        StyledButton {
            id: nextButton
            objectName: "feed-pager-next"
            kind: "text"
            text: "Next"
            enabled: pagerState.nextEnabled
            onClicked: root.pageRequested(pagerState.nextPage)
        }
    }
}
