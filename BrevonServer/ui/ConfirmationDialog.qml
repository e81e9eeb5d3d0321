import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// The confirmation of a destructive action: title, message, the destructive button and "Cancel", modal over
// the window. It shows while `shown`; either button (or Escape) closes it and emits `closed`, the destructive
// one after `accepted`.
Popup {
    id: root

    property bool shown: false
    property string title
    property string message
    property string actionText

    signal accepted

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: 400
    modal: true
    closePolicy: Popup.CloseOnEscape
    padding: 20

    onShownChanged: shown ? open() : close()

    background: BVShape {
        radius: 12
        color: Palette.surface
        borderColor: Palette.hairline
        borderWidth: 1
    }

    contentItem: Column {
        spacing: 10

        Text {
            objectName: "confirmTitle"
            width: parent.width
            text: root.title
            font: TypeScale.font(13.5, Font.Bold)
            color: Palette.ink
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Text {
            objectName: "confirmMessage"
            width: parent.width
            text: root.message
            font: TypeScale.font(12, Font.Normal)
            color: Palette.inkSecondary
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
        Item {
            width: parent.width
            height: buttons.height + 6

            Row {
                id: buttons
                y: 6
                anchors.right: parent.right
                spacing: 8
                GhostButtonStyle {
                    objectName: "confirmCancel"
                    text: "Cancel"
                    size: "small"
                    onClicked: root.close()
                }
                GhostButtonStyle {
                    objectName: "confirmAction"
                    text: root.actionText
                    danger: true
                    size: "small"
                    onClicked: {
                        root.accepted()
                        root.close()
                    }
                }
            }
        }
    }
}
