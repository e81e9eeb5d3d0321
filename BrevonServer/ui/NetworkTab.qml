import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The Network tab: who may reach the server (loopback or also the local network), its port, mDNS name, CORS
// origins and IP allow-list, edited on a working copy and saved for the daemon's next start, with the
// exposure map drawn from the unsaved edits.
TabContent {
    id: root

    required property QtObject state
    readonly property alias controller: controller

    objectName: "networkTab"

    NetworkTabController {
        id: controller
        model: root.state
    }

    TabHeader {
        eyebrow: "Exposure"
        title: "Who can reach this server?"
        lead: "Localhost is always on. LAN access requires explicit opt-in. The public internet is never recommended \u2014 use Tailscale or another VPN for remote staff."
    }

    LoadingIndicator {
        visible: !controller.loaded
        onStarted: controller.load()
    }

    BVCard {
        objectName: "exposureCard"
        visible: controller.loaded
        title: "Currently exposed"
        subtitle: "A live picture of what your server is accepting connections from."

        EqualColumns {
            width: parent.width
            spacing: 10
            // A fixed count, so the nodes stay while the edits change them (each reads its own entry).
            model: 2
            delegate: NetMapNode {
                readonly property var node: controller.mapNodes[index] || ({})

                objectName: "mapNode" + index
                width: parent.columnWidth
                height: parent.tallest
                icon: node.icon || ""
                head: node.head || ""
                title: node.title || ""
                detail: node.detail || ""
                isActive: node.isActive || false
            }
        }
    }

    BVCard {
        objectName: "lanCard"
        visible: controller.loaded
        title: "Allow other machines on the local network to connect"
        subtitle: "Binds the server to 0.0.0.0 instead of 127.0.0.1. Anyone with a valid API key on your network can reach it."
        accessory: Component {
            HalcyraSwitchStyle {
                objectName: "lanSwitch"
                checked: controller.lanEnabled
                onToggled: controller.lanEnabled = checked
            }
        }

        Row {
            width: parent.width
            spacing: 12
            FieldGroup {
                width: parent.width - portGroup.width - parent.spacing
                caption: "BIND HOST"
                BVTextFieldStyle {
                    objectName: "bindHostField"
                    width: parent.width
                    monospaced: true
                    placeholderText: "Bind host"
                    text: controller.bindHost
                    onTextEdited: controller.bindHost = text
                }
            }
            FieldGroup {
                id: portGroup
                width: 100
                caption: "PORT"
                BVTextFieldStyle {
                    objectName: "portField"
                    width: 100
                    monospaced: true
                    placeholderText: "Port"
                    text: controller.portText
                    validator: RegularExpressionValidator {
                        regularExpression: /[0-9]{0,9}/
                    }
                    onTextEdited: controller.portText = text
                }
            }
        }
        FieldGroup {
            width: parent.width
            caption: "MDNS NAME \u00B7 OPTIONAL"
            help: controller.mdnsHelp
            BVTextFieldStyle {
                objectName: "mdnsField"
                width: parent.width
                monospaced: true
                placeholderText: "brevon-server"
                text: controller.mdnsName
                onTextEdited: controller.mdnsName = text
            }
        }
    }

    BVCard {
        objectName: "advancedCard"
        visible: controller.loaded

        BVDisclosure {
            objectName: "advancedDisclosure"
            label: "Advanced \u2014 CORS & IP allowlist"

            Column {
                width: parent.width
                spacing: 14
                FieldGroup {
                    width: parent.width
                    caption: "CORS ALLOWED ORIGINS"
                    help: "One per line. Leave empty to deny browser cross-origin requests. Only matters if you call the API from a web app."
                    BVTextEditor {
                        objectName: "corsEditor"
                        width: parent.width
                        minHeight: 70
                        monospaced: true
                        text: controller.corsText
                        onTextChanged: controller.corsText = text
                    }
                }
                FieldGroup {
                    width: parent.width
                    caption: "IP ALLOWLIST"
                    help: "One per line. Empty means any device with a valid API key. Use this to lock the server to specific subnets."
                    BVTextEditor {
                        objectName: "allowlistEditor"
                        width: parent.width
                        minHeight: 70
                        monospaced: true
                        text: controller.allowlistText
                        onTextChanged: controller.allowlistText = text
                    }
                }
            }
        }
    }

    Item {
        objectName: "saveRow"
        visible: controller.loaded
        width: parent.width
        height: Math.max(saveButton.height, outcome.height) + 4

        Text {
            id: note
            y: 4 + (parent.height - 4 - height) / 2
            text: "Changes apply when the server restarts."
            font: TypeScale.body
            color: Palette.inkSecondary
            textFormat: Text.PlainText
        }
        Column {
            id: outcome
            anchors.right: saveButton.left
            anchors.rightMargin: 8
            y: 4 + (parent.height - 4 - height) / 2
            width: Math.max(0, parent.width - note.width - saveButton.width - 24)
            OutcomeText {
                objectName: "statusMessage"
                horizontalAlignment: Text.AlignRight
                text: controller.statusMessage
            }
            OutcomeText {
                objectName: "errorMessage"
                horizontalAlignment: Text.AlignRight
                isError: true
                text: controller.lastError
            }
        }
        HalcyraButtonStyle {
            id: saveButton
            objectName: "saveButton"
            anchors.right: parent.right
            y: 4 + (parent.height - 4 - height) / 2
            text: "Save changes"
            onClicked: controller.save()
        }
    }
}
