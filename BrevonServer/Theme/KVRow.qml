import BrevonServer.Theme
import QtQuick

// A key/value row: the upper-case key in a column `labelWidth` wide, the selectable value in the remaining
// width (at most two lines, shortened in the middle), and with `copyable` a copy button, all on the first
// baseline; padding 7 above and below and a hairline separator along the bottom. The copy takes `value` as
// stored (with `secret`, carrying the password-manager hint).
Item {
    id: root

    property string label
    property string value
    property bool monospaced: false
    property bool copyable: false
    property real labelWidth: 120
    property bool secret: false

    readonly property real firstBaseline: Math.max(keyText.baselineOffset, valueText.baselineOffset,
                                              copyButton.visible ? copyButton.baselineOffset : 0)

    width: parent ? parent.width : implicitWidth
    implicitWidth: labelWidth + 12 + 200
    implicitHeight: Math.max(keyText.y + keyText.height, valueText.y + valueText.height,
                             copyButton.visible ? copyButton.y + copyButton.height : 0) + 7

    Text {
        id: keyText
        objectName: "rowKey"
        y: 7 + root.firstBaseline - baselineOffset
        width: root.labelWidth
        text: root.label.toUpperCase()
        font: TypeScale.font(10, Font.DemiBold, true, 1.6)
        color: Palette.inkSecondary
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }

    TextEdit {
        id: valueText
        objectName: "rowValue"
        x: root.labelWidth + 12
        y: 7 + root.firstBaseline - baselineOffset
        width: Math.max(1, root.width - x - (copyButton.visible ? copyButton.width + 12 : 0))
        text: TextFit.middleElided(root.value, font, width, 2)
        font: root.monospaced ? TypeScale.monoInput : TypeScale.controlText
        color: Palette.ink
        selectionColor: Palette.withOpacity(Palette.tealLight, 0.45)
        selectedTextColor: Palette.ink
        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
    }

    CopyButton {
        id: copyButton
        objectName: "rowCopy"
        visible: root.copyable
        anchors.right: parent.right
        y: 7 + root.firstBaseline - baselineOffset
        value: root.value
        secret: root.secret
    }

    Rectangle {
        objectName: "rowSeparator"
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Palette.withOpacity(Palette.hairline, 0.55)
    }
}
