import BrevonServer.Theme
import QtQuick

// A node of the network exposure map: symbol and upper-case heading (teal while `isActive`), title and detail.
// Active: a teal wash with a solid 1.5-point teal border; inactive: white with a hairline border dashed 5 on
// 4 off. Not interactive.
CardFrame {
    id: root

    property string icon
    property string head
    property string detail
    property bool isActive: false

    readonly property color accent: isActive ? Palette.teal : Palette.inkSecondary

    width: parent ? parent.width : implicitWidth
    fill: isActive ? Palette.withOpacity(Palette.tealLight, 0.07) : Palette.surface
    borderColor: isActive ? Palette.tealLight : Palette.hairline
    borderWidth: isActive ? 1.5 : 1
    dashPattern: isActive ? [] : [5, 4]
    body: detail

    firstLine: Row {
        objectName: "nodeHead"
        spacing: 5
        Icon {
            objectName: "nodeIcon"
            name: root.icon
            size: 10
            color: root.accent
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "nodeHeadText"
            visible: root.head !== ""
            text: root.head.toUpperCase()
            font: TypeScale.font(9.5, Font.DemiBold, true, 1.8)
            color: root.accent
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
