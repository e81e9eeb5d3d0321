import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The wizard's last step: the "live" hero, the endpoint card, the first key's banner with Copy and the
// smoke-test command (or the card that issues the key), and "Open Brevon Halcyra →" on Return at any time.
Column {
    id: root

    required property QtObject wizard
    // False stills the progress indicators (screenshots).
    property bool spinnersRun: true
    readonly property alias controller: controller
    readonly property bool defaultEnabled: true
    function defaultAction() { wizard.finish() }

    objectName: "wizardDone"
    spacing: 0

    WizardDoneController {
        id: controller
        model: root.wizard.model
    }
    Component.onCompleted: controller.appear()

    BVShape {
        id: hero
        width: root.width
        height: heroColumn.implicitHeight + 36 + 32
        gradient: Palette.washGradient

        BVShape {
            y: parent.height - 2
            width: parent.width
            height: 2
            gradient: Palette.stripeGradient
        }
        Column {
            id: heroColumn
            x: 36
            y: 36
            width: hero.width - 72
            spacing: 12
            Text {
                text: "all set."
                font: { const f = TypeScale.font(15, Font.Bold); f.italic = true; return f }
                color: Palette.teal
                rotation: -1
            }
            Column {
                spacing: -4
                Text {
                    text: "YOUR SERVER IS"
                    font: TypeScale.font(34, Font.Black, false, 0.7)
                    color: Palette.ink
                }
                BVGradientText {
                    width: implicitWidth
                    height: implicitHeight
                    text: "LIVE."
                    font: TypeScale.font(34, Font.Black, false, 0.7)
                    gradient: Palette.brandGradient
                }
            }
            Text {
                width: Math.min(540, heroColumn.width)
                text: "Your endpoint and your first API key are below. Run the curl command to make sure everything talks to everything."
                font: TypeScale.font(14, Font.Normal)
                color: Palette.slate
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
    }

    Item {
        width: root.width
        height: cards.implicitHeight + 24
        Column {
            id: cards
            x: 36
            y: 24
            width: parent.width - 72
            spacing: 14

            BVCard {
                title: "Your endpoint"
                EndpointBox {
                    objectName: "localEndpoint"
                    label: "Localhost"
                    url: controller.endpointURL
                }
                EndpointBox {
                    objectName: "lanEndpoint"
                    visible: controller.lanURL !== ""
                    label: "LAN"
                    url: controller.lanURL
                }
            }
            BVCard {
                objectName: "firstKeyCard"
                visible: !controller.hasKey
                title: "First API key"
                subtitle: "We'll create a key labeled \u201CFirst key\u201D for you. You can rename or create more from the API Keys tab."
                Row {
                    spacing: 8
                    BusyIndicator {
                        objectName: "creatingSpinner"
                        visible: controller.creating && root.spinnersRun
                        running: visible
                        width: 16
                        height: 16
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        visible: controller.creating
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Creating\u2026"
                        font: TypeScale.font(12.5, Font.Normal)
                        color: Palette.inkSecondary
                    }
                    HalcyraButtonStyle {
                        objectName: "createKeyButton"
                        visible: !controller.creating
                        size: "small"
                        text: "Create first key"
                        onClicked: controller.create()
                    }
                }
            }
            BVShape {
                id: banner
                objectName: "keyBanner"
                visible: controller.hasKey
                width: parent.width
                height: bannerColumn.implicitHeight + 16 + 18
                radius: 12
                gradient: Palette.tintGradient
                barHeight: 2
                barGradient: Palette.stripeGradient
                borderWidth: 1.5
                borderColor: Palette.withOpacity(Palette.tealLight, 0.4)

                Column {
                    id: bannerColumn
                    x: 18
                    y: 16
                    width: banner.width - 36
                    spacing: 10
                    Row {
                        spacing: 6
                        Icon {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "exclamationmark.triangle.fill"
                            size: 11
                            color: Qt.rgba(0.776, 0.22, 0.259, 1)
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "SAVE THIS KEY NOW \u00B7 IT WON'T BE SHOWN AGAIN"
                            font: TypeScale.font(10, Font.Bold, true, 1.7)
                            color: Qt.rgba(0.776, 0.22, 0.259, 1)
                        }
                    }
                    Text {
                        objectName: "keyLabel"
                        text: controller.keyLabel
                        font: TypeScale.font(13, Font.DemiBold)
                        color: Palette.ink
                        textFormat: Text.PlainText
                    }
                    BVShape {
                        id: keyRow
                        width: parent.width
                        height: Math.max(token.implicitHeight, copyKey.height) + 20
                        radius: 7
                        color: Palette.withOpacity(Palette.ink, 0.05)
                        TextEdit {
                            id: token
                            objectName: "keyToken"
                            x: 12
                            anchors.verticalCenter: parent.verticalCenter
                            width: keyRow.width - 12 - 8 - copyKey.width - 10
                            text: TextFit.middleElided(controller.keyToken, font, width, 1)
                            font: TypeScale.font(12.5, Font.Medium, true)
                            color: Palette.ink
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                        }
                        HalcyraButtonStyle {
                            id: copyKey
                            objectName: "copyKeyButton"
                            anchors.right: parent.right
                            anchors.rightMargin: 8
                            anchors.verticalCenter: parent.verticalCenter
                            size: "small"
                            labelSpacing: 5
                            symbol: "doc.on.doc"
                            text: "Copy"
                            onClicked: controller.copyKey()
                        }
                    }
                }
            }
            BVShape {
                id: smoke
                objectName: "smokePanel"
                visible: controller.hasKey
                width: parent.width
                height: smokeColumn.implicitHeight + 14 + 16
                radius: 12
                color: Qt.rgba(0.055, 0.067, 0.098, 1)
                borderWidth: 1
                borderColor: Qt.rgba(0.322, 0.745, 1.0, 0.2)

                Column {
                    id: smokeColumn
                    x: 16
                    y: 14
                    width: smoke.width - 32
                    spacing: 8
                    Row {
                        spacing: 8
                        BVShape {
                            anchors.verticalCenter: parent.verticalCenter
                            width: pill.implicitWidth + 16
                            height: pill.implicitHeight + 6
                            capsule: true
                            color: Palette.withOpacity(Palette.azure, 0.15)
                            Text {
                                id: pill
                                anchors.centerIn: parent
                                text: "SMOKE TEST"
                                font: TypeScale.font(10, Font.Bold, true, 1.8)
                                color: Qt.rgba(0.49, 0.84, 1.0, 1)
                            }
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Paste this into a terminal to verify"
                            font: TypeScale.font(11.5, Font.Normal)
                            color: Qt.rgba(1, 1, 1, 0.6)
                        }
                    }
                    TextEdit {
                        objectName: "smokeCommand"
                        width: parent.width
                        text: controller.smokeCommand
                        font: TypeScale.font(11.5, Font.Medium, true)
                        color: Qt.rgba(0.49, 0.84, 1.0, 1)
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        textFormat: TextEdit.PlainText
                    }
                }
            }
            Text {
                objectName: "keyError"
                visible: controller.keyError !== ""
                width: parent.width
                text: controller.keyError
                font: TypeScale.font(12, Font.Normal)
                color: Palette.danger
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
    }
    WizardFooter {
        width: root.width
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Need to start over?"
            font: TypeScale.font(11.5, Font.Normal)
            color: Palette.inkSecondary
        }
        Text {
            objectName: "rerunSetup"
            anchors.verticalCenter: parent.verticalCenter
            text: "Re-run setup"
            font: TypeScale.font(11.5, Font.DemiBold)
            color: Palette.info
            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: root.wizard.back()
            }
        }
        trailing: HalcyraButtonStyle {
            objectName: "openAppButton"
            text: "Open Brevon Halcyra \u2192"
            size: "large"
            onClicked: root.wizard.finish()
        }
    }
}
