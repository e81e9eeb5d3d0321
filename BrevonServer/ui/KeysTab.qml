import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The API keys tab: the create form, the one-time banner of the key just issued, and the key list with its
// actions. Everything it shows and does lives in its controller, made with the view.
TabContent {
    id: root

    required property QtObject state
    readonly property alias controller: controller

    objectName: "keysTab"

    KeysTabController {
        id: controller
        model: root.state
    }

    TabHeader {
        eyebrow: "Access"
        title: "API keys"
        lead: "Every request to your server needs a key. Keys are shown once when you make them \u2014 we only keep a hashed copy."
    }

    BVCard {
        objectName: "createCard"
        title: "Create a new key"
        subtitle: "Pick a label so you remember what it's for."

        Row {
            width: parent.width
            spacing: 8

            BVTextFieldStyle {
                id: labelField
                objectName: "labelField"
                width: parent.width - createButton.width - parent.spacing
                anchors.verticalCenter: parent.verticalCenter
                placeholderText: controller.labelPlaceholder
                text: controller.newLabel
                onTextEdited: controller.newLabel = text
                // Return ends the edit and nothing more.
                onAccepted: focus = false
            }
            HalcyraButtonStyle {
                id: createButton
                objectName: "createButton"
                anchors.verticalCenter: parent.verticalCenter
                text: "Create key"
                enabled: controller.canCreate
                onClicked: controller.createKey()
            }
        }

        Column {
            objectName: "scopeSection"
            width: parent.width
            topPadding: 6
            spacing: 6

            Text {
                text: "SCOPE"
                font: TypeScale.fieldCaption
                color: Palette.inkSecondary
                textFormat: Text.PlainText
            }
            SegmentedPicker {
                objectName: "scopePicker"
                label: "Scope"
                options: controller.scopes
                value: controller.newScope
                onActivated: value => controller.newScope = value
            }
            Text {
                objectName: "scopeDescription"
                width: parent.width
                text: controller.scopeDescription
                font: TypeScale.font(11.5, Font.Normal)
                color: Palette.inkSecondary
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }

        Text {
            objectName: "keysError"
            visible: controller.lastError !== ""
            width: parent.width
            text: controller.lastError
            font: TypeScale.font(12, Font.Normal)
            color: Palette.danger
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }

    Loader {
        objectName: "bannerLoader"
        width: parent.width
        active: controller.bannerVisible
        visible: active
        sourceComponent: IssuedKeyBanner {
            label: controller.bannerLabel
            token: controller.bannerToken
        }
    }

    BVCard {
        objectName: "listCard"
        title: "Your keys"
        subtitle: controller.subtitle
        accessory: Component {
            BVPill {
                label: "Sort: last used"
                kind: "muted"
                mono: true
            }
        }

        Text {
            objectName: "noKeys"
            visible: controller.rows.length === 0
            topPadding: 6
            bottomPadding: 6
            text: "No keys yet. Create one above."
            font: TypeScale.font(13, Font.Normal)
            color: Palette.inkSecondary
            textFormat: Text.PlainText
        }
        Column {
            objectName: "keyList"
            visible: controller.rows.length > 0
            width: parent.width
            spacing: 0

            Repeater {
                model: controller.rows
                KeyListRow {
                    required property var modelData
                    required property int index

                    objectName: "keyRow" + index
                    key: modelData
                    onRevoke: controller.revoke(modelData.id)
                    onRotate: controller.rotate(modelData.id)
                    onRemove: controller.deleteKey(modelData.id)
                }
            }
        }
    }
}
