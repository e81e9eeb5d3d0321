import BrevonServer.Theme
import QtQuick

// A field group: the caption, the input (the group's child) and an optional help line (11.5, inkSecondary),
// 4 apart.
Column {
    id: root

    property string caption
    property string help
    default property alias input: holder.data

    spacing: 4

    FieldCaption {
        text: root.caption
    }
    Item {
        id: holder
        width: root.width
        height: childrenRect.height
    }
    Text {
        objectName: "fieldHelp"
        visible: root.help !== ""
        width: root.width
        text: root.help
        font: TypeScale.secondary
        color: Palette.inkSecondary
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
