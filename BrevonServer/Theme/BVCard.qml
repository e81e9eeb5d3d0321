import BrevonServer.Theme
import QtQuick

// The ordinary card: an optional header row (title with its subtitle, and a trailing accessory) over the
// content, padding 16 / 18 / 18 / 18, white, radius 14 with a 1-point border. The header row exists only with
// a title or an accessory; a subtitle shows only with a title. `danger` colours the title and the border only.
BVShape {
    id: root

    property string title
    property string subtitle
    property Component accessory: null
    property bool danger: false
    default property alias content: column.data

    readonly property bool hasHeader: title !== "" || accessory !== null

    width: parent ? parent.width : implicitWidth
    implicitWidth: column.implicitWidth + 36
    implicitHeight: column.implicitHeight + 16 + 18
    radius: 14
    color: Palette.surface
    borderWidth: 1
    borderColor: danger ? Palette.withOpacity(Palette.danger, 0.28) : Palette.hairline

    FontMetrics {
        id: subtitleMetrics
        font: TypeScale.cardSubtitle
    }

    Column {
        id: column
        x: 18
        y: 16
        width: root.width - 36
        spacing: 12

        Item {
            id: header
            objectName: "cardHeader"
            visible: root.hasHeader
            width: parent.width

            readonly property Item accessoryItem: accessoryLoader.item
            // The accessory's baseline: its text's, or its bottom when it has none.
            readonly property real accessoryBaseline: accessoryItem
                                                      ? (accessoryItem.baselineOffset > 0
                                                         ? accessoryItem.baselineOffset : accessoryItem.height)
                                                      : 0
            readonly property real titleBaseline: titleText.baselineOffset
            readonly property bool aligned: titleBlock.visible && accessoryItem !== null

            implicitHeight: Math.max(titleBlock.visible ? titleBlock.y + titleBlock.implicitHeight : 0,
                                     accessoryItem ? accessoryLoader.y + accessoryItem.height : 0)

            Column {
                id: titleBlock
                visible: root.title !== ""
                y: header.aligned ? Math.max(0, header.accessoryBaseline - header.titleBaseline) : 0
                width: parent.width - (header.accessoryItem ? header.accessoryItem.width + 12 : 0)
                spacing: 2

                Text {
                    id: titleText
                    objectName: "cardTitle"
                    width: parent.width
                    text: root.title
                    font: TypeScale.cardTitle
                    color: root.danger ? Palette.danger : Palette.ink
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
                Text {
                    objectName: "cardSubtitle"
                    visible: root.subtitle !== ""
                    width: parent.width
                    text: root.subtitle
                    font: TypeScale.cardSubtitle
                    color: Palette.inkSecondary
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    lineHeightMode: Text.FixedHeight
                    lineHeight: subtitleMetrics.lineSpacing + 2
                }
            }
            Loader {
                id: accessoryLoader
                objectName: "cardAccessory"
                sourceComponent: root.accessory
                anchors.right: parent.right
                y: header.aligned ? Math.max(0, header.titleBaseline - header.accessoryBaseline) : 0
            }
        }
    }
}
