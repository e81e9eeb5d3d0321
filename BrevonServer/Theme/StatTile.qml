import BrevonServer.Theme
import QtQuick

// A metric tile: symbol and upper-case caption, the figure in `valueColor`, and the detail (at most two lines)
// when `detail` is not empty; padding 14, white, radius 10 with a hairline border.
BVShape {
    id: root

    property string icon
    property string label
    property string value
    property string detail
    property color valueColor: Palette.ink

    width: parent ? parent.width : implicitWidth
    implicitWidth: column.implicitWidth + 28
    implicitHeight: column.implicitHeight + 28
    radius: 10
    color: Palette.surface
    borderColor: Palette.hairline
    borderWidth: 1

    Column {
        id: column
        x: 14
        y: 14
        width: root.width - 28
        spacing: 8

        Row {
            spacing: 6
            Icon {
                objectName: "tileIcon"
                name: root.icon
                size: 11
                color: Palette.inkSecondary
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "tileLabel"
                text: root.label.toUpperCase()
                font: TypeScale.font(9.5, Font.DemiBold, true, 1.8)
                color: Palette.inkSecondary
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Column {
            width: parent.width
            spacing: 2
            Text {
                objectName: "tileValue"
                width: parent.width
                text: root.value
                font: TypeScale.font(15, Font.Bold, false, -0.2)
                color: root.valueColor
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Text {
                objectName: "tileDetail"
                visible: root.detail !== ""
                width: parent.width
                text: root.detail
                font: TypeScale.secondary
                color: Palette.inkSecondary
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
        }
    }
}
