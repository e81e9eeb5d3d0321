import BrevonServer.Theme
import QtQuick

// The frame that mode cards and network-map nodes share: a first line, the title (14 bold, ink) and a body
// text (11.5, inkSecondary, 2 of extra line spacing, wrapped to its full height), 6 apart; padding 12 on top
// and 14 elsewhere; as wide as offered; radius 10, with the border inside the edge.
BVShape {
    id: root

    property alias firstLine: firstLineHolder.data
    property string title
    property string body
    property alias fill: root.color

    implicitWidth: Math.max(firstLineHolder.childrenRect.width, titleText.implicitWidth, bodyText.implicitWidth) + 28
    implicitHeight: column.implicitHeight + 12 + 14
    radius: 10

    FontMetrics {
        id: bodyMetrics
        font: TypeScale.secondary
    }

    Column {
        id: column
        x: 14
        y: 12
        width: root.width - 28
        spacing: 6

        Item {
            id: firstLineHolder
            width: parent.width
            height: childrenRect.height
        }
        Text {
            id: titleText
            objectName: "frameTitle"
            width: parent.width
            text: root.title
            font: TypeScale.cardTitle
            color: Palette.ink
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Text {
            id: bodyText
            objectName: "frameBody"
            width: parent.width
            text: root.body
            font: TypeScale.secondary
            color: Palette.inkSecondary
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            lineHeightMode: Text.FixedHeight
            lineHeight: bodyMetrics.lineSpacing + 2
        }
    }
}
