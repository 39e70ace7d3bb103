import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane

// Stands in for the shelf screen (the Library and Wishlist pages and the
// "/library" route) until it is built: same fields, and it shows its title
// and empty state. The route table and the home shell name it in one place
// each (RouteTable's screen files), so the real screen replaces it there.
Page {
    id: page

    property VeltraneAppModel app: null
    // "library" or "wishlist".
    property string list: "library"
    property url emptyIcon
    property string emptyTitle
    property string emptyMessage
    // The shelf filter of an insights view ("reading", "unvalued", …), or null.
    property var filter: null

    readonly property var themeData: Material.theme === Material.Dark ? AppTheme.dark : AppTheme.light

    objectName: "shelf-page-" + list
    background: Rectangle { color: page.themeData.page.background }

    header: PageHeader {
        title: page.title
        showBack: page.app !== null && page.parent !== null && page.parent.routeIndex > 0
        onBack: page.app.router.pop()
    }

    DesignedEmptyState {
        objectName: "shelf-empty-state"
        anchors.centerIn: parent
        width: Math.min(parent.width, 560)
        iconSource: page.emptyIcon
        title: page.emptyTitle
        message: page.emptyMessage
    }

    Text {
        objectName: "shelf-filter"
        visible: page.filter !== null && page.filter !== undefined
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        text: "Filter: " + page.filter
        font: page.themeData.text.labelMedium.font
        color: page.themeData.scheme.onSurfaceVariant
    }
}
