import BrevonServer.Theme
import QtQuick

// One key of the list: label, status pill and first scope; prefix, last use and request count; Revoke (active
// keys only), Rotate and Delete. `key` is a row of KeysTabController.rows. A hairline runs along the bottom.
Item {
    id: root

    required property var key

    signal revoke()
    signal rotate()
    signal remove()

    width: parent ? parent.width : implicitWidth
    implicitWidth: texts.implicitWidth + 10 + buttons.implicitWidth
    implicitHeight: Math.max(texts.implicitHeight, buttons.implicitHeight) + 20

    Column {
        id: texts
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, root.width - buttons.width - 10)
        spacing: 6

        Row {
            spacing: 6
            Text {
                objectName: "keyLabel"
                text: root.key.label
                font: TypeScale.font(13.5, Font.DemiBold)
                color: Palette.ink
                textFormat: Text.PlainText
                elide: Text.ElideRight
                width: Math.min(implicitWidth, Math.max(40, texts.width - statusPill.width - scopePill.width - 12))
                anchors.verticalCenter: parent.verticalCenter
            }
            BVPill {
                id: statusPill
                objectName: "statusPill"
                label: root.key.statusText
                kind: root.key.statusKind
                withDot: true
                anchors.verticalCenter: parent.verticalCenter
            }
            BVPill {
                id: scopePill
                objectName: "scopePill"
                visible: root.key.scopePill !== ""
                label: root.key.scopePill
                kind: "muted"
                mono: true
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Row {
            spacing: 14
            Repeater {
                model: [
                    { name: "keyPrefix", text: root.key.prefixText },
                    { name: "keyLastUsed", text: root.key.lastUsedText },
                    { name: "keyRequests", text: root.key.requestsText }
                ]
                Text {
                    objectName: modelData.name
                    text: modelData.text
                    font: TypeScale.font(11, Font.Medium, true)
                    color: Palette.inkSecondary
                    textFormat: Text.PlainText
                }
            }
        }
    }

    Row {
        id: buttons
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 4

        GhostButtonStyle {
            objectName: "revokeButton"
            visible: root.key.active
            size: "small"
            text: "Revoke"
            onClicked: root.revoke()
        }
        GhostButtonStyle {
            objectName: "rotateButton"
            size: "small"
            symbol: "arrow.triangle.2.circlepath"
            labelSpacing: 4
            text: "Rotate"
            onClicked: root.rotate()
        }
        GhostButtonStyle {
            objectName: "deleteButton"
            size: "small"
            symbol: "trash"
            danger: true
            text: ""
            Accessible.name: "Delete"
            onClicked: root.remove()
        }
    }

    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Palette.hairline
    }
}
