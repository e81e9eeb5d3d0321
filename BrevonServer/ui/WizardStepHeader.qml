import BrevonServer.Theme
import QtQuick

// The caption, title and lead that open steps 2 to 4: "STEP <n> OF 5 · <TITLE>", the 24-point title and the
// lead paragraph (at most 540 wide, wrapped).
Column {
    id: root

    property string caption
    property string title
    property string lead

    width: parent ? parent.width : implicitWidth
    spacing: 14

    Text {
        objectName: "stepCaption"
        text: root.caption.toUpperCase()
        font: TypeScale.font(10, Font.DemiBold, true, 2)
        color: Palette.inkSecondary
        textFormat: Text.PlainText
    }
    Text {
        objectName: "stepTitle"
        width: root.width
        text: root.title
        font: TypeScale.font(24, Font.Bold, false, -0.5)
        color: Palette.ink
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    Text {
        objectName: "stepLead"
        width: Math.min(540, root.width)
        text: root.lead
        font: TypeScale.font(14, Font.Normal)
        color: Palette.slate
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        lineHeightMode: Text.FixedHeight
        lineHeight: leadMetrics.lineSpacing + 2
        FontMetrics {
            id: leadMetrics
            font: TypeScale.font(14, Font.Normal)
        }
    }
}
