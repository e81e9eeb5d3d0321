import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The Diagnostics tab: the support bundle, the admin password, the state directory and the daemon's logs,
// and re-running first-run set-up behind its confirmation.
TabContent {
    id: root

    required property QtObject state
    readonly property alias controller: controller

    objectName: "diagnosticsTab"

    DiagnosticsTabController {
        id: controller
        model: root.state
        Component.onCompleted: readKeyring()
    }

    TabHeader {
        eyebrow: "Maintenance"
        title: "Diagnostics"
        lead: "Tools for when something is wrong. Most of these you'll never need to touch."
    }

    BVCard {
        objectName: "bundleCard"
        title: "Generate a support bundle"
        subtitle: "Hardware summary, audit metadata and recent log output, zipped for the support team. Prompt contents are redacted by default."

        Item {
            width: parent.width
            height: Math.max(bundleBox.height, bundleButton.height)
            HalcyraCheckBox {
                id: bundleBox
                objectName: "bundleContentsBox"
                anchors.verticalCenter: parent.verticalCenter
                text: "Include prompt contents"
                detail: "(only if Audit logging is on)"
                checked: controller.includeContents
                onToggled: controller.includeContents = checked
            }
            HalcyraButtonStyle {
                id: bundleButton
                objectName: "bundleButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                size: "small"
                symbol: "wand.and.stars"
                text: "Generate bundle"
                onClicked: controller.generateBundle()
            }
        }
    }

    BVCard {
        objectName: "passwordCard"
        title: "Admin password"
        subtitle: controller.passwordSubtitle
        accessory: Component {
            BVPill {
                objectName: "keyringPill"
                label: controller.keyringPill
                kind: controller.keyringSaved ? "ok" : "muted"
                mono: true
            }
        }

        Column {
            width: parent.width
            spacing: 8
            FieldCaption {
                text: "SET OR CHANGE PASSWORD"
            }
            Row {
                width: parent.width
                spacing: 8
                BVTextFieldStyle {
                    objectName: "passwordField"
                    width: parent.width - savePassword.width - clearPassword.width - 2 * parent.spacing
                    anchors.verticalCenter: parent.verticalCenter
                    monospaced: true
                    echoMode: TextInput.Password
                    placeholderText: "\u2022".repeat(16)
                    text: controller.newAdminSecret
                    onTextEdited: controller.newAdminSecret = text
                }
                HalcyraButtonStyle {
                    id: savePassword
                    objectName: "savePasswordButton"
                    anchors.verticalCenter: parent.verticalCenter
                    size: "small"
                    text: "Save"
                    enabled: controller.canSave
                    onClicked: controller.saveAdminSecret()
                }
                GhostButtonStyle {
                    id: clearPassword
                    objectName: "clearPasswordButton"
                    anchors.verticalCenter: parent.verticalCenter
                    size: "small"
                    danger: true
                    text: "Clear"
                    onClicked: controller.clearAdminSecret()
                }
            }
            OutcomeText {
                objectName: "passwordProblem"
                isError: true
                text: controller.passwordProblem
            }
            Text {
                width: parent.width
                text: controller.passwordHint
                font: TypeScale.secondary
                color: Palette.inkSecondary
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
    }

    BVCard {
        objectName: "filesCard"
        title: "Files & folders"
        subtitle: "Open the directories Brevon uses for state, logs, and errors."

        Column {
            width: parent.width
            spacing: 0
            FileRow {
                objectName: "stateDirectoryRow"
                label: "State directory"
                path: controller.stateDirectory
                buttonText: controller.showLabel
                onActivated: controller.revealStateDirectory()
            }
            FileRow {
                objectName: "serverLogRow"
                label: "Server log"
                path: controller.serverLog
                buttonText: controller.showLabel
                onActivated: controller.openServerLog()
            }
            FileRow {
                objectName: "errorLogRow"
                label: "Error log"
                path: controller.errorLog
                buttonText: controller.showLabel
                onActivated: controller.openErrorLog()
            }
        }
    }

    BVCard {
        objectName: "rerunCard"
        title: "Re-run first-run setup"
        subtitle: "Walks you through the wizard again: prerequisites, admin password, network and install. Useful to reinstall the background service or to re-test the install path. It deletes neither keys nor logs."
        danger: true
        accessory: Component {
            GhostButtonStyle {
                objectName: "rerunButton"
                size: "small"
                danger: true
                symbol: "wand.and.stars"
                text: "Re-run setup"
                onClicked: rerunConfirm.shown = true
            }
        }
    }

    OutcomeText {
        objectName: "statusMessage"
        text: controller.statusMessage
    }
    OutcomeText {
        objectName: "errorMessage"
        isError: true
        text: controller.lastError
    }

    ConfirmationDialog {
        id: rerunConfirm
        objectName: "rerunConfirm"
        title: "Re-run first-run setup?"
        message: "This relaunches the wizard. Your existing keys and server state are preserved."
        actionText: "Re-run setup"
        onAccepted: controller.rerunSetup()
        onClosed: shown = false
    }
}
