import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The wizard's set-up and start step: who can reach the server, start at login, and the start button with
// its progress, the health wait (with Cancel) and the outcome texts. "Continue →" once the daemon runs.
Column {
    id: root

    required property QtObject wizard
    // False stills the progress indicators (screenshots).
    property bool spinnersRun: true
    readonly property alias controller: controller
    readonly property bool defaultEnabled: controller.isRunning
    function defaultAction() { wizard.advance() }

    objectName: "wizardSetupStart"
    spacing: 0

    WizardSetupStartController {
        id: controller
        model: root.wizard.model
        onAdvanceRequested: root.wizard.advance()
    }

    WizardStepColumn {
        id: body
        WizardStepHeader {
            caption: root.wizard.captionOf(3)
            title: "Choose how it runs, then start it."
            lead: "These choices are reversible from the Status and Network tabs."
        }
        BVCard {
            title: "Who can reach this server?"
            subtitle: "Localhost only is the safe default. LAN exposes it to other devices on your network."

            Row {
                id: modes
                width: parent.width
                spacing: 10
                ModeCard {
                    objectName: "localMode"
                    width: (modes.width - 10) / 2
                    label: "Default"
                    title: Wording.platformText("Just this Mac")
                    description: controller.localDetail
                    isOn: !controller.lanEnabled
                    onTap: controller.chooseExposure(false)
                }
                ModeCard {
                    objectName: "lanMode"
                    width: (modes.width - 10) / 2
                    label: "LAN"
                    title: "My whole network"
                    description: "0.0.0.0 binding \u00B7 LAN clients with API key"
                    isOn: controller.lanEnabled
                    onTap: controller.chooseExposure(true)
                }
            }
        }
        BVCard {
            title: "Start automatically when you log in"
            subtitle: controller.startAtLoginSubtitle
            accessory: Component {
                HalcyraSwitchStyle {
                    objectName: "startAtLoginSwitch"
                    checked: controller.startAtLogin
                    onToggled: controller.startAtLogin = checked
                }
            }
        }
        Column {
            width: body.width - 72
            topPadding: 8
            bottomPadding: 8
            spacing: 8

            HalcyraButtonStyle {
                id: startButton
                objectName: "startButton"
                anchors.horizontalCenter: parent.horizontalCenter
                size: "large"
                enabled: !controller.isWorking && !controller.isRunning
                labelSpacing: 6
                symbol: controller.isWorking ? "" : controller.isRunning ? "checkmark.circle.fill" : "play.fill"
                text: controller.isWorking ? "Starting\u2026" : controller.isRunning ? "Server is running"
                                                                                    : "Start Brevon Halcyra"
                onClicked: controller.startServer()
                BusyIndicator {
                    objectName: "startProgress"
                    visible: controller.isWorking && root.spinnersRun
                    running: visible
                    width: 16
                    height: 16
                    x: 6
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: Wording.platformText("macOS may ask for permission. That's expected \u2014 just approve and you're done.")
                font: TypeScale.font(11.5, Font.Normal)
                color: Palette.inkSecondary
            }
            Row {
                objectName: "waitingRow"
                visible: controller.waitingText !== ""
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 10
                Text {
                    objectName: "waitingText"
                    anchors.verticalCenter: parent.verticalCenter
                    text: controller.waitingText
                    font: TypeScale.font(12, Font.Normal)
                    color: Palette.inkSecondary
                }
                GhostButtonStyle {
                    objectName: "cancelWait"
                    anchors.verticalCenter: parent.verticalCenter
                    size: "small"
                    text: "Cancel"
                    onClicked: controller.cancelWait()
                }
            }
            Text {
                objectName: "statusMessage"
                visible: controller.statusMessage !== ""
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: controller.statusMessage
                font: TypeScale.font(12, Font.Normal)
                color: Palette.ok
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
            Text {
                objectName: "errorMessage"
                visible: controller.errorMessage !== ""
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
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
        trailing: GhostButtonStyle {
            objectName: "continueButton"
            text: "Continue \u2192"
            enabled: controller.isRunning
            onClicked: root.wizard.advance()
        }
    }
}
