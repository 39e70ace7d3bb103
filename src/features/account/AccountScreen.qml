import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.account

// "Account & sync": the sign-in form or the signed-in panel, whichever the
// sign-in state calls for. AccountScreenModel makes the part; its view is
// laid out here.
Page {
    id: page

    required property ScreenContext context

    readonly property var themeData: AppTheme.current
    readonly property alias screen: screen
    // Wide windows keep the form at a readable width.
    readonly property real columnWidth: Math.min(page.width - 40, 560)

    objectName: "account-screen"
    background: Rectangle { color: page.themeData.page.background }

    AccountScreenModel {
        id: screen
        context: page.context
    }

    header: PageHeader {
        title: "Account & sync"
        showBack: page.parent !== null && page.parent.routeIndex > 0
        onBack: page.context.pop()
    }

    Flickable {
        id: flick
        objectName: "account-list"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.height + 4 + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        Column {
            id: column
            x: (flick.width - width) / 2
            y: 4
            width: page.columnWidth

            // One view per part; a part's view goes with its model, which
            // stays valid until the view is gone.
            Repeater {
                model: screen.formParts
                delegate: AuthFormView {
                    required property AuthForm modelData
                    width: column.width
                    form: modelData
                }
            }
            Repeater {
                model: screen.signedInParts
                delegate: SignedInView {
                    required property SignedIn modelData
                    width: column.width
                    panel: modelData
                }
            }
        }
    }
}
