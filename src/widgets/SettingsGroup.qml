import QtQuick

// Settings rows in one card, a divider indented 58 between neighbours.
CardRowStack {
    divider: Component {
        SettingsDivider {
            objectName: "settings-group-divider"
            indent: 58
        }
    }
}
