import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app

// What a location shows that names no page of the application (an unknown
// path, or a book id that is not a number).
Page {
    id: page

    required property ScreenContext context
    property string location

    readonly property var themeData: AppTheme.current

    objectName: "not-found-page"
    background: Rectangle { color: page.themeData.page.background }

    header: PageHeader {
        title: "Page not found"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    DesignedEmptyState {
        objectName: "not-found-state"
        anchors.centerIn: parent
        width: Math.min(parent.width, 520)
        iconSource: "qrc:/assets/icons/search_off.svg"
        title: "This page does not exist."
        message: page.location
        actionLabel: "Go to my library"
        onActionTriggered: page.context.go("/")
    }
}
