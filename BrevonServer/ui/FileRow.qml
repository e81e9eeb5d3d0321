import BrevonServer.Theme
import QtQuick

// A row of the "Files & folders" card: label and path (one line, shortened in the middle) and a button that
// runs `activated`; 10 above and below, with a hairline along its bottom.
Item {
    id: root

    property string label
    property string path
    property string buttonText

    signal activated()

    width: parent ? parent.width : implicitWidth
    implicitHeight: Math.max(texts.implicitHeight, button.implicitHeight) + 20

    Column {
        id: texts
        y: 10
        width: parent.width - button.width - 12
        spacing: 4
        Text {
            objectName: "fileLabel"
            text: root.label
            font: TypeScale.font(13, Font.DemiBold)
            color: Palette.ink
            textFormat: Text.PlainText
        }
        Text {
            objectName: "filePath"
            width: parent.width
            text: root.path
            font: TypeScale.monoValue
            color: Palette.inkSecondary
            elide: Text.ElideMiddle
            textFormat: Text.PlainText
        }
    }
    GhostButtonStyle {
        id: button
        objectName: "fileButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        size: "small"
        symbol: "folder"
        text: root.buttonText
        onClicked: root.activated()
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Palette.hairline
    }
}
