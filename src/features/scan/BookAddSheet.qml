import QtQuick
import QtQuick.Controls
import Veltrane.features.scan

Popup {
    id: sheet
    required property BookAddSheet model
}
