import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The wizard's first step: the hero on the wash with the brand stripe, the two numbered plan cards, and
// "Begin setup →", the step's default action. No way back.
Column {
    id: root

    required property QtObject wizard
    readonly property bool defaultEnabled: true
    function defaultAction() { wizard.advance() }

    objectName: "wizardWelcome"
    spacing: 0

    BVShape {
        id: hero
        objectName: "welcomeHero"
        width: root.width
        height: heroColumn.implicitHeight + 36 + 32
        gradient: Palette.washGradient

        BVShape {
            objectName: "heroStripe"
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
                objectName: "welcomeEyebrow"
                text: "welcome, organizer"
                font: { const f = TypeScale.font(15, Font.Bold); f.italic = true; return f }
                color: Palette.teal
                rotation: -1
                textFormat: Text.PlainText
            }
            Column {
                spacing: -6
                Text {
                    objectName: "welcomeTitle"
                    text: "BUILD YOUR OWN"
                    font: TypeScale.font(38, Font.Black, false, 0.8)
                    color: Palette.ink
                    textFormat: Text.PlainText
                }
                BVGradientText {
                    objectName: "welcomeTitleGradient"
                    width: implicitWidth
                    height: implicitHeight
                    text: "HALCYRA AI."
                    font: TypeScale.font(38, Font.Black, false, 0.8)
                    gradient: Palette.brandGradient
                }
            }
            Text {
                objectName: "welcomeParagraph"
                width: Math.min(540, heroColumn.width)
                text: Wording.platformText("Brevon Halcyra turns this Mac into an AI server for your team. About six minutes of setup, and you'll be running on localhost. No cloud account, no data leaving the machine.")
                font: TypeScale.font(14, Font.Normal)
                color: Palette.slate
                wrapMode: Text.Wrap
                lineHeightMode: Text.FixedHeight
                lineHeight: paragraphMetrics.lineSpacing + 3
                textFormat: Text.PlainText
                FontMetrics {
                    id: paragraphMetrics
                    font: TypeScale.font(14, Font.Normal)
                }
            }
        }
    }

    Item {
        width: root.width
        height: plan.implicitHeight + 24

        Column {
            id: plan
            objectName: "welcomePlan"
            x: 36
            y: 24
            width: parent.width - 72
            spacing: 10

            Repeater {
                model: [
                    { title: "We'll find the free Brevon AI app",
                      detail: Wording.platformText("The Halcyra server uses its model. If you don't have it yet, we'll point you at the App Store.") },
                    { title: "We'll start the server & hand you an API key",
                      detail: "You'll leave with a working endpoint and a one-line curl command to test it." }
                ]
                delegate: BVShape {
                    id: card
                    required property var modelData
                    required property int index
                    objectName: "planCard" + index
                    width: plan.width
                    height: cardRow.implicitHeight + 12 + 14
                    radius: 10
                    color: Palette.surface
                    borderColor: Palette.hairline
                    borderWidth: 1

                    Row {
                        id: cardRow
                        x: 14
                        y: 12
                        width: card.width - 28
                        spacing: 12
                        BVShape {
                            width: 26
                            height: 26
                            capsule: true
                            color: Palette.withOpacity(Palette.tealLight, 0.18)
                            Text {
                                objectName: "planNumber"
                                anchors.centerIn: parent
                                text: String(card.index + 1)
                                font: TypeScale.font(12, Font.ExtraBold, true)
                                color: Palette.teal
                            }
                        }
                        Column {
                            width: cardRow.width - 26 - 12
                            spacing: 3
                            Text {
                                objectName: "planTitle"
                                width: parent.width
                                text: card.modelData.title
                                font: TypeScale.font(14, Font.DemiBold)
                                color: Palette.ink
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                            }
                            Text {
                                objectName: "planDetail"
                                width: parent.width
                                text: card.modelData.detail
                                font: TypeScale.font(12.5, Font.Normal)
                                color: Palette.inkSecondary
                                wrapMode: Text.Wrap
                                textFormat: Text.PlainText
                                lineHeightMode: Text.FixedHeight
                                lineHeight: detailMetrics.lineSpacing + 2
                                FontMetrics {
                                    id: detailMetrics
                                    font: TypeScale.font(12.5, Font.Normal)
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    WizardFooter {
        width: root.width
        Text {
            text: Wording.platformText("Your data stays on this Mac. Always.")
            font: TypeScale.font(11.5, Font.Normal)
            color: Palette.inkSecondary
            textFormat: Text.PlainText
        }
        trailing: HalcyraButtonStyle {
            objectName: "beginSetup"
            text: "Begin setup \u2192"
            size: "large"
            onClicked: root.wizard.advance()
        }
    }
}
