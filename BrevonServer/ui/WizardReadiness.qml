import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The wizard's readiness step: the model bundle card (found or not, Check again, Browse…, the store link when
// one is configured) and the hardware card (a placeholder until the probe's report arrives). "Continue →"
// is the default action while the bundle is found and the machine is not unsupported.
Column {
    id: root

    required property QtObject wizard
    // False stills the progress indicators (screenshots).
    property bool spinnersRun: true
    // Injected by tests and screenshots before the step appears (see FirstRunWizardView).
    property string standardRoot: ""
    property var facts: ({})
    property string storeURL: ""
    readonly property alias controller: controller
    readonly property bool defaultEnabled: controller.canContinue
    function defaultAction() { wizard.advance() }

    objectName: "wizardReadiness"
    spacing: 0

    WizardReadinessController {
        id: controller
        model: root.wizard.model
    }
    Component.onCompleted: {
        controller.standardRoot = root.standardRoot
        controller.facts = root.facts
        if (root.storeURL !== "") controller.storeURL = root.storeURL
        controller.appear()
    }

    WizardStepColumn {
        WizardStepHeader {
            caption: root.wizard.captionOf(1)
            title: Wording.platformText("Let's make sure this Mac is up to it.")
            lead: Wording.platformText("Two checks: the free Brevon AI app needs to be installed (we use its model file), and your Mac needs enough horsepower to run it well.")
        }
        BVCard {
            objectName: "bundleCard"
            accessory: Component {
                BVPill {
                    objectName: "bundlePill"
                    label: controller.pillLabel
                    kind: controller.pillKind
                    withDot: true
                }
            }
            Row {
                id: bundleRow
                width: parent.width
                spacing: 10
                Icon {
                    objectName: "bundleSymbol"
                    name: controller.foundBrevon ? "checkmark.circle.fill" : "magnifyingglass"
                    size: 16
                    color: controller.foundBrevon ? Palette.ok : Palette.inkSecondary
                }
                Column {
                    width: bundleRow.width - 16 - 20 - 10 - actions.width
                    spacing: 3
                    Text {
                        objectName: "bundleTitle"
                        text: controller.foundBrevon ? "Brevon AI app found" : "Looking for Brevon AI"
                        font: TypeScale.font(14, Font.DemiBold)
                        color: Palette.ink
                    }
                    Text {
                        objectName: "bundlePath"
                        width: parent.width
                        text: TextFit.middleElided(controller.bundlePath, font, width, 1)
                        font: TypeScale.font(11, Font.Medium, true)
                        color: Palette.inkSecondary
                        textFormat: Text.PlainText
                    }
                    Text {
                        objectName: "installHint"
                        visible: !controller.foundBrevon
                        width: parent.width
                        topPadding: 2
                        text: Wording.platformText("Install the free Brevon AI app from the Mac App Store, then click Check again.")
                        font: TypeScale.font(12, Font.Normal)
                        color: Palette.inkSecondary
                        wrapMode: Text.Wrap
                    }
                    Text {
                        objectName: "bundleError"
                        visible: !controller.foundBrevon && controller.bundleError !== ""
                        width: parent.width
                        text: controller.bundleError
                        font: TypeScale.font(12, Font.Normal)
                        color: Palette.danger
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                }
                Column {
                    id: actions
                    spacing: 6
                    GhostButtonStyle {
                        objectName: "checkAgain"
                        anchors.right: parent.right
                        size: "small"
                        text: "Check again"
                        onClicked: controller.validateModelBundle()
                    }
                    Text {
                        objectName: "storeLink"
                        visible: !controller.foundBrevon && controller.showsStoreLink
                        anchors.right: parent.right
                        text: Wording.platformText("Open App Store")
                        font: TypeScale.font(11.5, Font.DemiBold)
                        color: Palette.info
                        MouseArea {
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: controller.openStore()
                        }
                    }
                    GhostButtonStyle {
                        objectName: "browse"
                        visible: !controller.foundBrevon
                        anchors.right: parent.right
                        size: "small"
                        text: "Browse\u2026"
                        onClicked: controller.browse()
                    }
                }
            }
        }
        BVCard {
            objectName: "hardwareCard"
            title: controller.hardwareTitle
            subtitle: controller.hardwareSubtitle
            accessory: controller.hasHardware ? supportPill : null

            BusyIndicator {
                objectName: "hardwareProgress"
                visible: !controller.hasHardware && root.spinnersRun
                running: visible
                width: 24
                height: 24
            }
            Row {
                id: tiles
                visible: controller.hasHardware
                width: parent.width
                spacing: 10
                Repeater {
                    model: controller.tiles
                    delegate: StatTile {
                        required property var modelData
                        required property int index
                        objectName: "hardwareTile" + index
                        width: (tiles.width - 20) / 3
                        icon: modelData.icon
                        label: modelData.label
                        value: modelData.value
                        detail: modelData.detail
                        valueColor: modelData.tone === "ok" ? Palette.ok : modelData.tone === "warn" ? Palette.warn
                                                                                                     : Palette.ink
                    }
                }
            }
            Repeater {
                model: controller.notes
                delegate: Text {
                    required property string modelData
                    objectName: "hardwareNote"
                    width: parent ? parent.width : 0
                    text: modelData
                    font: TypeScale.font(12, Font.Normal)
                    color: Palette.warn
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
        }
    }
    Component {
        id: supportPill
        BVPill {
            objectName: "supportPill"
            label: controller.supportLabel
            kind: controller.supportKind
            withDot: true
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
            objectName: "continueButton"
            text: "Continue \u2192"
            size: "large"
            enabled: controller.canContinue
            onClicked: root.wizard.advance()
        }
    }
}
