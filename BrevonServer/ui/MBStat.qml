import BrevonServer.Theme
import QtQuick

// A label-and-value row of the tray panel: the label in slate, the value (one line, cut in the middle) at
// the trailing end, padded 14 / 5.
Item {
    id: root

    property string label
    property string value

    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight) + 10

    Text {
        id: labelText
        objectName: "statLabel"
        x: 14
        anchors.verticalCenter: parent.verticalCenter
        text: root.label
        font: TypeScale.cardSubtitle
        color: Palette.slate
        textFormat: Text.PlainText
    }
    Text {
        id: valueText
        objectName: "statValue"
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, root.width - 28 - labelText.implicitWidth - 8)
        horizontalAlignment: Text.AlignRight
        text: root.value
        font: TypeScale.font(11.5, Font.Medium, true)
        color: Palette.ink
        elide: Text.ElideMiddle
        textFormat: Text.PlainText
    }
}
