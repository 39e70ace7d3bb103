import QtQuick
import QtQuick.Controls

// Free content inside a settings group, padded 16 on every side.
Control {
    id: root

    default property Item content

    padding: 16
    contentItem: content
}
