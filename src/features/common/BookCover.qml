import QtQuick
import Veltrane.screen
import Veltrane.widgets
import Veltrane.features.common

// The one view of a copy's cover: the library's cover file, else the network
// picture, else the drawn placeholder. Pictures are decoded at the decode
// width, never at full size, and fitted whole inside the box by default.
Item {
    id: root

    // The screen context whose registry's cover store resolves the file.
    property ScreenContext context: null
    // Raised on each build of the cover's owner (a page of the grid arriving):
    // the file is looked for again, so a removed one falls back to the URL.
    property int build: 0
    onBuildChanged: choice.refresh()

    property string title
    property string coverUrl
    property string localCoverPath
    property int fillMode: Image.PreserveAspectFit
    // The copy whose cover this is, where the same view shows one copy after
    // another (a grid cell refilled with the next page). The previous copy's
    // picture never stays on screen for the next one.
    property var bookId: null

    onBookIdChanged: {
        files.current = null
        // The inputs of the new copy may not all have arrived yet.
        Qt.callLater(files.place)
    }

    readonly property alias choice: choice
    // "file", "network" or "placeholder": what is on screen now.
    readonly property string shown: fileShown ? "file" : networkShown ? "network" : "placeholder"
    readonly property bool fileShown: choice.source === BookCoverModel.File && files.current !== null
                                      && files.current.status === Image.Ready
    readonly property bool networkShown: !fileShown && choice.source === BookCoverModel.Network
                                         && network.status === Image.Ready && !networkBlank
    // The covers host answers an ISBN it has no picture for with a tiny
    // image (1 by 1): a picture smaller than a few pixels is no cover, and
    // the titled placeholder stays.
    readonly property int minimumPicturePixels: 8
    readonly property bool networkBlank: network.status === Image.Ready
                                         && (network.implicitWidth < minimumPicturePixels
                                             || network.implicitHeight < minimumPicturePixels)

    objectName: "book-cover"
    implicitWidth: 120
    implicitHeight: 120 / 0.66

    BookCoverModel {
        id: choice
        context: root.context
        localCoverPath: root.localCoverPath
        coverUrl: root.coverUrl
        availableWidth: root.width
        devicePixelRatio: Screen.devicePixelRatio > 0 ? Screen.devicePixelRatio : 1
    }

    CoverPlaceholder {
        objectName: "book-cover-placeholder"
        anchors.fill: parent
        title: root.title
        // The network picture covers it as it fades in; it goes at once then.
        visible: !root.fileShown && !root.networkShown
    }

    // Two file images, so the previous picture stays on screen while a new
    // one loads; the loaded one becomes current.
    Item {
        id: files
        anchors.fill: parent
        visible: choice.source === BookCoverModel.File

        property Image current: null
        readonly property string wanted: choice.source === BookCoverModel.File ? choice.fileUrl.toString() : ""

        function settled(image) {
            return image.source.toString() === wanted && (image.status === Image.Ready || image.status === Image.Error)
        }
        function place() {
            if (wanted.length === 0)
                return
            if (current && current.source.toString() === wanted)
                return
            const spare = current === fileA ? fileB : fileA
            spare.source = wanted
            if (settled(spare))
                current = spare
        }
        onWantedChanged: place()
        Component.onCompleted: place()

        Image {
            id: fileA
            objectName: "book-cover-file-a"
            anchors.fill: parent
            visible: files.current === fileA && status === Image.Ready
            asynchronous: true
            smooth: true
            fillMode: root.fillMode
            sourceSize.width: choice.decodeWidth
            onStatusChanged: if (files.settled(fileA)) files.current = fileA
        }
        Image {
            id: fileB
            objectName: "book-cover-file-b"
            anchors.fill: parent
            visible: files.current === fileB && status === Image.Ready
            asynchronous: true
            smooth: true
            fillMode: root.fillMode
            sourceSize.width: choice.decodeWidth
            onStatusChanged: if (files.settled(fileB)) files.current = fileB
        }
    }

    // The network picture is decoded at the decode width but never enlarged
    // (a stretched image asks for no more pixels than the picture has; a
    // fitted one would be scaled up to the width), so a tiny answer keeps
    // its size and is told apart. The item itself is fitted, or cropped,
    // into the box.
    Item {
        id: networkBox
        anchors.fill: parent
        clip: root.fillMode === Image.PreserveAspectCrop

        Image {
            id: network
            objectName: "book-cover-network"
            readonly property real pictureRatio: implicitWidth > 0 && implicitHeight > 0
                                                 ? implicitWidth / implicitHeight : 0.66
            readonly property real boxRatio: networkBox.height > 0 ? networkBox.width / networkBox.height : 0.66
            readonly property bool fullWidth: root.fillMode === Image.Stretch
                                              || (root.fillMode === Image.PreserveAspectCrop
                                                  ? pictureRatio <= boxRatio : pictureRatio >= boxRatio)
            readonly property bool fullHeight: root.fillMode === Image.Stretch || !fullWidth
            anchors.centerIn: parent
            width: fullWidth ? networkBox.width : networkBox.height * pictureRatio
            height: fullHeight ? networkBox.height : networkBox.width / pictureRatio
            visible: !root.fileShown && choice.source === BookCoverModel.Network && !root.networkBlank
            source: choice.source === BookCoverModel.Network ? choice.networkUrl : ""
            asynchronous: true
            cache: true
            smooth: true
            fillMode: Image.Stretch
            sourceSize.width: choice.decodeWidth
            opacity: status === Image.Ready ? 1 : 0
            Behavior on opacity {
                NumberAnimation { duration: 220 }
            }
        }
    }
}
