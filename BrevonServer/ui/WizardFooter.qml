import BrevonServer.Theme
import QtQuick

// The bar every wizard step ends with: the leading items, flexible space, the trailing items; padding 22 / 36 /
// 28 / 36 under a hairline rule, with 14 points of space above the bar.
Item {
    id: root

    default property alias leading: leadingRow.data
    property alias trailing: trailingRow.data

    width: parent ? parent.width : implicitWidth
    implicitHeight: 14 + 22 + Math.max(leadingRow.implicitHeight, trailingRow.implicitHeight) + 28

    Rectangle {
        objectName: "footerRule"
        y: 14
        width: parent.width
        height: 1
        color: Palette.hairline
    }
    Row {
        id: leadingRow
        objectName: "footerLeading"
        x: 36
        y: 14 + 22 + (parent.implicitHeight - 14 - 50 - implicitHeight) / 2
        spacing: 4
    }
    Row {
        id: trailingRow
        objectName: "footerTrailing"
        x: parent.width - 36 - implicitWidth
        y: 14 + 22 + (parent.implicitHeight - 14 - 50 - implicitHeight) / 2
        spacing: 8
    }
}
