import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.app
import Veltrane.features.welcome

// The screen of "/welcome": the guide that greets a new user. Always dark,
// whatever the theme mode: the hero picture under a shade of the background,
// the brand, the start actions, four guide pages that swipe (or, at a large
// text scale, show one at a time), their dots, and "Next". Leaving it through
// an action or the back key marks it seen.
Item {
    id: screen

    required property ScreenContext context
    readonly property WelcomeScreenModel model: vm
    readonly property var themeData: AppTheme.dark
    readonly property color background: "#06080F"
    readonly property color lightText: "#F4F1EB"

    objectName: "welcome-screen"
    Material.theme: Material.Dark
    Material.accent: themeData.scheme.primary
    Material.primary: themeData.scheme.primary
    Material.background: background
    Material.foreground: themeData.scheme.onSurface

    WelcomeScreenModel {
        id: vm
        context: screen.context
        textScale: AppTheme.textScale
    }

    Rectangle {
        anchors.fill: parent
        color: screen.background
    }

    // The hero fills the screen, cropped to cover, its focus right of centre.
    Item {
        anchors.fill: parent
        clip: true
        Image {
            id: hero
            objectName: "welcome-hero"
            readonly property real coverScale: implicitWidth > 0 && implicitHeight > 0
                ? Math.max(parent.width / implicitWidth, parent.height / implicitHeight) : 1
            source: "qrc:/assets/branding/living-library-hero.png"
            width: implicitWidth * coverScale
            height: implicitHeight * coverScale
            // 0.7 of the overflow to the left: the picture's right part shows.
            x: (parent.width - width) * 0.7
            y: (parent.height - height) / 2
            fillMode: Image.Stretch
            smooth: true
            Accessible.ignored: true
        }
    }

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#B306080F" }
            GradientStop { position: 0.55; color: "#D906080F" }
            GradientStop { position: 1; color: "#FF06080F" }
        }
    }

    Flickable {
        id: scroller
        objectName: "welcome-scroller"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 2 * content.y
        boundsBehavior: Flickable.StopAtBounds
        flickableDirection: Flickable.VerticalFlick
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}

        Column {
            id: content
            width: Math.max(0, Math.min(920, scroller.width - 48))
            x: (scroller.width - width) / 2
            y: 28
            spacing: 16

            BrandMark {
                id: brand
                objectName: "welcome-brand"
                themeData: screen.themeData
                size: 42
                wordmark: true
                width: Math.min(implicitWidth, parent.width)
            }

            Text {
                id: errorLine
                textFormat: Text.PlainText
                objectName: "welcome-error"
                visible: vm.errorText.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                text: vm.errorText
                font: screen.themeData.text.bodyMedium.font
                color: screen.themeData.scheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }

            Flow {
                id: actions
                // One height for the three, so their labels line up in a row.
                readonly property real actionHeight: Math.max(scanButton.implicitHeight, searchButton.implicitHeight,
                                                              addButton.implicitHeight)
                width: parent.width
                spacing: 12

                StyledButton {
                    id: scanButton
                    objectName: "welcome-scan"
                    height: actions.actionHeight
                    themeData: screen.themeData
                    kind: "filled"
                    text: "Scan a book"
                    icon.source: "qrc:/assets/icons/qr_code_scanner.svg"
                    enabled: !vm.busy
                    onClicked: vm.start("/scan")
                }
                StyledButton {
                    id: searchButton
                    objectName: "welcome-search"
                    height: actions.actionHeight
                    themeData: screen.themeData
                    kind: "outlined"
                    text: vm.searchLabel
                    icon.source: "qrc:/assets/icons/search.svg"
                    enabled: !vm.busy
                    onClicked: vm.start("/search")
                }
                StyledButton {
                    id: addButton
                    objectName: "welcome-add"
                    height: actions.actionHeight
                    themeData: screen.themeData
                    kind: "text"
                    text: "Add manually"
                    enabled: !vm.busy
                    onClicked: vm.start("/add")
                }
            }

            Item {
                id: pages
                // What the column holds besides the pages: the pages give
                // way so that the last button stays on screen where the
                // window is tall enough (at 1280 by 800 it fell below).
                readonly property real othersHeight: 2 * content.y + brand.height + actions.height + dots.height
                                                     + nextButton.height + lowerActions.height
                                                     + (errorLine.visible ? errorLine.height + content.spacing : 0)
                                                     + 5 * content.spacing
                readonly property real pagerHeight: Math.max(180, Math.min(520, scroller.height * 0.55,
                                                                           scroller.height - othersHeight))
                width: parent.width
                height: pagerHeight

                // The pages side by side; a drag of more than a sixth of a
                // page moves one page on or back, a shorter one springs back.
                Flickable {
                    id: pager
                    objectName: "welcome-pager"
                    anchors.fill: parent
                    visible: vm.pagerShown
                    interactive: vm.pagerShown
                    contentWidth: width * vm.pageCount
                    contentHeight: height
                    flickableDirection: Flickable.HorizontalFlick
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true

                    function slideTo(index) {
                        slide.stop()
                        slide.from = contentX
                        slide.to = index * width
                        slide.start()
                    }
                    function showShownPage() {
                        slide.stop()
                        contentX = vm.pageIndex * width
                    }

                    onDraggingChanged: {
                        if (dragging) {
                            slide.stop()
                            return
                        }
                        const moved = contentX - vm.pageIndex * width
                        let target = vm.pageIndex
                        if (moved > width / 6)
                            target = Math.min(vm.pageCount - 1, target + 1)
                        else if (moved < -width / 6)
                            target = Math.max(0, target - 1)
                        cancelFlick()
                        if (target !== vm.pageIndex)
                            vm.pageIndex = target
                        else
                            slideTo(target)
                    }
                    onWidthChanged: showShownPage()
                    onVisibleChanged: if (visible) showShownPage()

                    Row {
                        Repeater {
                            model: vm.pageCount
                            delegate: GuidePage {
                                required property int index
                                readonly property var fields: vm.pages[index]
                                objectName: "guide-page-" + (index + 1)
                                width: pager.width
                                height: pager.height
                                // A page out of sight is hidden, so that a
                                // screen reader and Tab pass it by; while
                                // it slides in it shows.
                                visible: x + width > pager.contentX + 1 && x < pager.contentX + pager.width - 1
                                themeData: screen.themeData
                                caption: fields.caption
                                title: fields.title
                                body: fields.body
                                icon: fields.icon
                                note: fields.note
                            }
                        }
                    }

                    NumberAnimation {
                        id: slide
                        target: pager
                        property: "contentX"
                        duration: 260
                        easing.type: Easing.OutCubic
                    }
                }

                // At a large text scale: only the shown page, no swiping.
                GuidePage {
                    objectName: "welcome-single-page"
                    readonly property var fields: vm.pages[vm.pageIndex]
                    anchors.fill: parent
                    visible: !vm.pagerShown
                    themeData: screen.themeData
                    caption: fields.caption
                    title: fields.title
                    body: fields.body
                    icon: fields.icon
                    note: fields.note
                }
            }

            Row {
                id: dots
                objectName: "welcome-dots"
                spacing: 6
                Repeater {
                    model: vm.pageCount
                    delegate: Rectangle {
                        required property int index
                        readonly property bool shown: index === vm.pageIndex
                        objectName: "welcome-dot-" + (index + 1)
                        width: shown ? 24 : 7
                        height: 7
                        radius: 3.5
                        color: shown ? screen.themeData.accent.gold : Qt.rgba(0xA9 / 255, 0xB0 / 255, 0xC0 / 255, 0.35)
                        Behavior on width { NumberAnimation { duration: 180 } }
                        Behavior on color { ColorAnimation { duration: 180 } }
                    }
                }
            }

            StyledButton {
                id: nextButton
                objectName: "welcome-next"
                themeData: screen.themeData
                kind: "filled"
                text: vm.nextLabel
                onClicked: vm.next()
            }

            Column {
                id: lowerActions
                width: parent.width
                spacing: 4

                StyledButton {
                    objectName: "welcome-protect"
                    themeData: screen.themeData
                    kind: "text"
                    text: "Protect this library"
                    icon.source: "qrc:/assets/icons/backup.svg"
                    enabled: !vm.busy
                    onClicked: vm.start("/backup")
                }
                StyledButton {
                    objectName: "welcome-account"
                    themeData: screen.themeData
                    kind: "text"
                    text: "I already have an account"
                    foregroundColor: screen.lightText
                    onClicked: vm.start("/account")
                }
            }
        }
    }

    Connections {
        target: vm
        // "Next" (or a swipe past the threshold) slides to the page.
        function onPageIndexChanged() {
            if (pager.visible && pager.width > 0)
                pager.slideTo(vm.pageIndex)
        }
    }
}
