import BrevonServer.Theme
import QtQuick

// A tab's header: eyebrow with its dot, title, and the lead paragraph when `lead` is not empty (at most 540
// wide). 6 of padding below.
Item {
    id: root

    property string eyebrow
    property string title
    property string lead

    width: parent ? parent.width : implicitWidth
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight + 6

    FontMetrics {
        id: leadMetrics
        font: TypeScale.lead
    }

    Column {
        id: column
        width: root.width
        spacing: 10

        BVEyebrow {
            objectName: "tabEyebrow"
            text: root.eyebrow
            showDot: true
            color: Palette.inkSecondary
        }
        Text {
            objectName: "tabTitle"
            width: parent.width
            text: root.title
            font: TypeScale.tabTitle
            color: Palette.ink
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Text {
            objectName: "tabLead"
            visible: root.lead !== ""
            width: Math.min(540, parent.width)
            text: root.lead
            font: TypeScale.lead
            color: Palette.slate
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            lineHeightMode: Text.FixedHeight
            lineHeight: leadMetrics.lineSpacing + 3
        }
    }
}
