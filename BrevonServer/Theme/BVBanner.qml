import BrevonServer.Theme
import QtQuick

// A message banner of a colour family (`kind`: "info", "warn", "danger", "brand", "success"): the symbol, the
// bold title and the message when given, and the `trailing` component at the end; padding 12 / 14, radius 10
// with a 1-point border of the kind. Without title and message it keeps its padding, fill and border.
BVShape {
    id: root

    property string kind: "info"
    property string icon
    property string title
    property string message
    property Component trailing: null

    readonly property color accent: Palette.bannerAccent(kind)

    width: parent ? parent.width : implicitWidth
    implicitWidth: 28 + bannerIcon.width + 10 + texts.implicitWidth + (trailingLoader.item ? 10 + trailingLoader.width : 0)
    implicitHeight: Math.max(bannerIcon.y + bannerIcon.height, texts.visible ? texts.y + texts.height : 0,
                             trailingLoader.item ? trailingLoader.y + trailingLoader.height : 0) + 12
    radius: 10
    color: Palette.bannerFill(kind)
    borderColor: Palette.bannerBorder(kind)
    borderWidth: 1

    FontMetrics {
        id: messageMetrics
        font: TypeScale.cardSubtitle
    }

    Icon {
        id: bannerIcon
        objectName: "bannerIcon"
        x: 14
        y: 12 + 1
        name: root.icon
        size: 14
        color: root.accent
    }

    Column {
        id: texts
        objectName: "bannerTexts"
        visible: root.title !== "" || root.message !== ""
        x: bannerIcon.x + bannerIcon.width + 10
        y: 12
        width: Math.max(0, root.width - x - 14 - (trailingLoader.item ? trailingLoader.width + 10 : 0))
        spacing: 3

        Text {
            objectName: "bannerTitle"
            visible: root.title !== ""
            width: parent.width
            text: root.title
            font: TypeScale.font(13, Font.Bold)
            color: Palette.ink
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Text {
            objectName: "bannerMessage"
            visible: root.message !== ""
            width: parent.width
            text: root.message
            font: TypeScale.cardSubtitle
            color: root.accent
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            lineHeightMode: Text.FixedHeight
            lineHeight: messageMetrics.lineSpacing + 2
        }
    }

    Loader {
        id: trailingLoader
        objectName: "bannerTrailing"
        anchors.right: parent.right
        anchors.rightMargin: 14
        y: 12
        sourceComponent: root.trailing
    }
}
