import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// A clickable row of the tray panel: symbol, label and an optional key hint (display only), padded 14 / 6,
// the whole row hit-testable; while hovered it is washed with info at 0.1, or danger at 0.12 for a `danger`
// row, which also draws in red.
T.AbstractButton {
    id: root

    property string symbol
    property string label
    property string shortcut
    property bool danger: false
    readonly property color wash: !hovered ? "transparent"
                                           : danger ? Palette.withOpacity(Palette.danger, 0.12)
                                                    : Palette.withOpacity(Palette.info, 0.1)

    width: parent ? parent.width : implicitWidth
    implicitWidth: row.implicitWidth + 28
    implicitHeight: row.implicitHeight + 12
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        objectName: "itemWash"
        color: root.wash
    }
    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        Row {
            id: row
            x: 14 - root.leftPadding
            y: 6 - root.topPadding
            width: root.width - 28
            spacing: 9
            Icon {
                objectName: "itemIcon"
                width: 14
                anchors.verticalCenter: parent.verticalCenter
                name: root.symbol
                size: 12
                color: root.danger ? Palette.danger : Palette.inkSecondary
            }
            Text {
                objectName: "itemLabel"
                width: parent.width - 14 - 9 - (hint.visible ? hint.implicitWidth + 9 : 0)
                anchors.verticalCenter: parent.verticalCenter
                text: root.label
                font: TypeScale.font(13, Font.Normal)
                color: root.danger ? Palette.danger : Palette.ink
                elide: Text.ElideRight
                textFormat: Text.PlainText
            }
            Text {
                id: hint
                objectName: "itemShortcut"
                visible: root.shortcut !== ""
                anchors.verticalCenter: parent.verticalCenter
                text: root.shortcut
                font: TypeScale.monoValue
                color: root.danger ? Palette.withOpacity(Palette.danger, 0.75) : Palette.inkSecondary
                textFormat: Text.PlainText
            }
        }
    }
    padding: 0
}
