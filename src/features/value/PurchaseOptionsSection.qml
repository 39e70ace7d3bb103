import QtQuick
import QtQuick.Controls
import QtQuick.Controls.impl
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veltrane.screen
import Veltrane.theme
import Veltrane.widgets
import Veltrane.features.value

// The places to buy at the end of the book page: "Where to buy" and
// "Listen", each shop a row that opens in the browser, and the commission
// note when a link carries a partner id. PurchaseOptionsModel holds the rows.
ColumnLayout {
    id: root

    required property ScreenContext context
    // PurchaseOptionsModel.toVariantList of AffiliateService::optionsFor.
    property alias options: section.options
    readonly property alias section: section

    readonly property var themeData: AppTheme.current

    objectName: "purchase-options"
    spacing: 24

    PurchaseOptionsModel {
        id: section
        context: root.context
    }

    component OptionGroup: StyledCard {
        id: group

        property var rows: []

        implicitHeight: column.implicitHeight

        Column {
            id: column
            width: group.width

            Repeater {
                model: group.rows
                delegate: Column {
                    id: entry

                    required property var modelData
                    required property int index

                    width: column.width

                    Rectangle {
                        visible: entry.index > 0
                        x: 16
                        width: Math.max(0, entry.width - 32)
                        height: 1
                        color: ViewText.detailHairline(AppTheme.current.dark)
                    }
                    // _OptionTile
                    DetailRow {
                        objectName: "purchase-option-" + entry.modelData.index
                        width: entry.width
                        title: entry.modelData.title
                        subtitle: entry.modelData.subtitle
                        tappable: true
                        Accessible.description: "Opens in your browser"
                        onTapped: section.open(entry.modelData.index)
                        trailing: IconImage {
                            sourceSize: Qt.size(20, 20)
                            source: "qrc:/assets/icons/open_in_new.svg"
                            color: root.themeData.scheme.onSurfaceVariant
                            Accessible.ignored: true
                        }
                    }
                }
            }
        }
    }

    DetailSection {
        objectName: "purchase-where-to-buy"
        Layout.fillWidth: true
        visible: section.whereToBuy.length > 0
        title: "Where to buy"
        OptionGroup { rows: section.whereToBuy }
    }

    DetailSection {
        objectName: "purchase-listen"
        Layout.fillWidth: true
        visible: section.listen.length > 0
        title: "Listen"
        OptionGroup { rows: section.listen }
    }

    Text {
        textFormat: Text.PlainText
        objectName: "purchase-commission-note"
        Layout.fillWidth: true
        Layout.leftMargin: 4
        Layout.rightMargin: 4
        visible: section.showCommissionNote
        wrapMode: Text.Wrap
        text: "Veltrane may earn a commission from purchases made through these links."
        font: root.themeData.text.bodySmall.font
        color: root.themeData.text.bodySmall.color
    }
}
