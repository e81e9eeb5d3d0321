import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The wizard's admin password step: the proposed password in clear with Regenerate and Copy, the own
// password section, and "Save & continue →" (the default action while enabled).
Column {
    id: root

    required property QtObject wizard
    readonly property alias controller: controller
    readonly property bool defaultEnabled: !controller.isSaveDisabled
    function defaultAction() { controller.save() }

    objectName: "wizardAdminSecret"
    spacing: 0

    WizardAdminSecretController {
        id: controller
        model: root.wizard.model
        onAdvanceRequested: root.wizard.advance()
    }
    Component.onCompleted: controller.prepare()

    WizardStepColumn {
        WizardStepHeader {
            caption: root.wizard.captionOf(2)
            title: Wording.platformText("An admin password, just for this Mac.")
            lead: Wording.platformText("This is the password the Brevon app uses to manage its own server \u2014 starting, stopping, switching models. It stays in this Mac's Keychain. It is never sent over the network.")
        }
        BVCard {
            objectName: "secretCard"
            title: "Generated for you"
            subtitle: "Save this to your password manager before you continue. You can reset it any time from Diagnostics."

            Row {
                width: parent.width
                spacing: 8
                BVTextFieldStyle {
                    id: secretField
                    objectName: "secretField"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - regenerate.width - copy.width - 16
                    text: controller.secret
                    monospaced: true
                    readOnly: true
                    enabled: false
                }
                GhostButtonStyle {
                    id: regenerate
                    objectName: "regenerateButton"
                    anchors.verticalCenter: parent.verticalCenter
                    size: "small"
                    symbol: "arrow.triangle.2.circlepath"
                    onClicked: controller.regenerateSecret()
                }
                HalcyraButtonStyle {
                    id: copy
                    objectName: "copyButton"
                    anchors.verticalCenter: parent.verticalCenter
                    size: "small"
                    labelSpacing: 5
                    symbol: controller.copied ? "checkmark" : "doc.on.doc"
                    text: controller.copied ? "Copied" : "Copy"
                    onClicked: controller.copySecret()
                }
            }
            Text {
                width: parent.width
                text: "43 characters, 256 bits of entropy. Safe to keep in a password manager or a team vault."
                font: TypeScale.font(11.5, Font.Normal)
                color: Palette.inkSecondary
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            BVDisclosure {
                id: disclosure
                objectName: "ownPassword"
                label: "Use my own password instead"
                isExpanded: controller.showCustom
                onIsExpandedChanged: controller.showCustom = isExpanded

                Column {
                    width: disclosure.width
                    topPadding: 8
                    spacing: 8
                    Text {
                        text: "PASSWORD (16+ CHARACTERS)"
                        font: TypeScale.fieldCaption
                        color: Palette.inkSecondary
                    }
                    BVTextFieldStyle {
                        objectName: "customSecretField"
                        width: parent.width
                        echoMode: TextInput.Password
                        placeholderText: "\u2022".repeat(16)
                        text: controller.customSecret
                        onTextEdited: controller.customSecret = text
                    }
                    Text {
                        text: "CONFIRM"
                        font: TypeScale.fieldCaption
                        color: Palette.inkSecondary
                    }
                    BVTextFieldStyle {
                        objectName: "customConfirmField"
                        width: parent.width
                        echoMode: TextInput.Password
                        placeholderText: "\u2022".repeat(16)
                        text: controller.customConfirm
                        onTextEdited: controller.customConfirm = text
                    }
                    Text {
                        objectName: "mismatchNotice"
                        visible: controller.showMismatch
                        text: "Passwords don't match."
                        font: TypeScale.font(11.5, Font.Normal)
                        color: Palette.danger
                    }
                    Text {
                        objectName: "customProblem"
                        visible: controller.customProblem !== ""
                        width: parent.width
                        text: controller.customProblem
                        font: TypeScale.font(11.5, Font.Normal)
                        color: Palette.danger
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                }
            }
            Text {
                objectName: "secretError"
                visible: controller.errorMessage !== ""
                width: parent.width
                text: controller.errorMessage
                font: TypeScale.font(12, Font.Normal)
                color: Palette.danger
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
    }
    WizardFooter {
        width: root.width
        GhostButtonStyle {
            objectName: "backButton"
            text: "\u2190 Back"
            onClicked: root.wizard.back()
        }
        trailing: HalcyraButtonStyle {
            objectName: "saveButton"
            text: "Save & continue \u2192"
            size: "large"
            enabled: !controller.isSaveDisabled
            onClicked: controller.save()
        }
    }
}
