import BrevonServer.Theme
import QtQuick

// A button's label: an optional symbol and the text, centred vertically, `spacing` apart; either may be
// absent (a symbol-only button has no text).
Row {
    id: root

    property string text
    property string symbol
    property font font
    property color color

    spacing: 5
    baselineOffset: labelText.visible ? labelText.y + labelText.baselineOffset : symbolIcon.y + symbolIcon.baselineOffset

    Icon {
        id: symbolIcon
        objectName: "buttonSymbol"
        visible: root.symbol !== ""
        name: root.symbol
        size: root.font.pointSize > 0 ? TypeScale.designSize(root.font) : 12
        color: root.color
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        id: labelText
        objectName: "buttonText"
        visible: root.text !== ""
        text: root.text
        font: root.font
        color: root.color
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
    }
}
