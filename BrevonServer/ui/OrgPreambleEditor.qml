import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The organisation preamble card: the editor with its character counter, Clear and Save, the note on the
// cache, and the saved or error message. It loads each time it is shown until a load succeeds. Hosts give it
// the state model (for its admin client) and nothing else.
BVCard {
    id: root

    required property QtObject state
    readonly property alias controller: controller

    objectName: "orgPreambleEditor"
    title: "Org Preamble"
    subtitle: "A short, persistent instruction prepended to every request to the server. Use it to set context about who you are, what jurisdiction you operate in, or what tone you want \u2014 without re-stating it in each conversation."

    onVisibleChanged: if (visible) controller.load()
    Component.onCompleted: if (visible) controller.load()

    OrgPreambleController {
        id: controller
        model: root.state
    }

    BVTextEditor {
        id: editor
        objectName: "preambleEditor"
        width: parent.width
        minHeight: 110
        monospaced: true
        text: controller.text
    }
    Connections {
        target: editor.textArea
        function onTextChanged() { controller.text = editor.text }
    }

    Item {
        width: parent.width
        height: Math.max(counter.implicitHeight, buttons.implicitHeight)

        Text {
            id: counter
            objectName: "preambleCounter"
            anchors.verticalCenter: parent.verticalCenter
            text: controller.counterText
            font: TypeScale.font(11, Font.Medium, true)
            color: controller.overLimit ? Palette.danger : Palette.inkSecondary
            textFormat: Text.PlainText
        }
        Row {
            id: buttons
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            GhostButtonStyle {
                objectName: "clearButton"
                anchors.verticalCenter: parent.verticalCenter
                size: "small"
                text: "Clear"
                enabled: controller.canClear
                onClicked: controller.clear()
            }
            HalcyraButtonStyle {
                objectName: "saveButton"
                anchors.verticalCenter: parent.verticalCenter
                size: "small"
                text: "Save preamble"
                enabled: controller.canSave
                onClicked: controller.save()
            }
        }
    }

    Text {
        width: parent.width
        text: "The KV cache is disabled while a preamble is set \u2014 expect slightly slower time-to-first-token in exchange for the persistent context."
        font: TypeScale.font(11.5, Font.Normal)
        color: Palette.inkSecondary
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    Text {
        objectName: "preambleSaved"
        visible: controller.savedMessage !== ""
        width: parent.width
        text: controller.savedMessage
        font: TypeScale.font(12, Font.Normal)
        color: Palette.ok
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
    Text {
        objectName: "preambleError"
        visible: controller.error !== ""
        width: parent.width
        text: controller.error
        font: TypeScale.font(12, Font.Normal)
        color: Palette.danger
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
    }
}
