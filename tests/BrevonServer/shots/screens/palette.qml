import BrevonServer.Theme
import QtQuick

// The palette's colours and gradients, the brand mark at its three sizes and the type scale.
Rectangle {
    width: 960
    height: 1000
    color: Palette.page

    Column {
        x: 32
        y: 24
        spacing: 18

        Text {
            text: "COLOURS"
            font: TypeScale.eyebrow
            color: Palette.inkSecondary
        }
        Grid {
            columns: 6
            spacing: 12
            Repeater {
                model: Palette.colourNames
                Column {
                    required property string modelData
                    spacing: 4
                    BVShape {
                        width: 136
                        height: 44
                        radius: 8
                        color: Palette[modelData]
                        borderColor: Palette.hairline
                        borderWidth: 1
                    }
                    Text {
                        text: modelData
                        font: TypeScale.monoValue
                        color: Palette.ink
                    }
                    Text {
                        readonly property color c: Palette[parent.modelData]
                        text: c.r.toFixed(3) + "  " + c.g.toFixed(3) + "  " + c.b.toFixed(3)
                        font: TypeScale.small
                        color: Palette.inkSecondary
                    }
                }
            }
        }

        Text {
            text: "GRADIENTS"
            font: TypeScale.eyebrow
            color: Palette.inkSecondary
        }
        Row {
            spacing: 12
            Repeater {
                model: Palette.gradientNames
                Column {
                    required property string modelData
                    spacing: 4
                    BVShape {
                        width: 168
                        height: 56
                        radius: 8
                        color: Palette.surface
                        gradient: Palette[modelData]
                        borderColor: Palette.hairline
                        borderWidth: 1
                    }
                    Text {
                        text: modelData
                        font: TypeScale.monoValue
                        color: Palette.ink
                    }
                }
            }
        }

        Text {
            text: "BRAND MARK · 26 · 28 · 32"
            font: TypeScale.eyebrow
            color: Palette.inkSecondary
        }
        Row {
            spacing: 28
            HalcyraLogoMark { size: 26 }
            HalcyraLogoMark { size: 28 }
            HalcyraLogoMark { size: 32 }
            BVGradientText {
                text: "Brevon Halcyra"
                font: TypeScale.font(28, Font.Black)
                gradient: Palette.brandGradient
            }
        }

        Text {
            text: "TYPE SCALE"
            font: TypeScale.eyebrow
            color: Palette.inkSecondary
        }
        Column {
            spacing: 8
            Repeater {
                model: [
                    ["fieldCaption", "PHASE · PORT · VERSION"],
                    ["eyebrow", "SERVER STATUS"],
                    ["tabTitle", "Status"],
                    ["lead", "Your server runs on this Mac and answers the apps on your network."],
                    ["cardTitle", "Currently exposed"],
                    ["cardSubtitle", "A live picture of what your server accepts."],
                    ["body", "Ordinary explanatory text in cards."],
                    ["secondary", "Help text under an input."],
                    ["small", "Small print (and remarks)."],
                    ["controlText", "Text typed into a field"],
                    ["monoInput", "sk-brevon-0f3a9c"],
                    ["monoValue", "qwen3-8b · v1.4.2"],
                    ["bigFigure", "Running"],
                ]
                Row {
                    required property var modelData
                    spacing: 16
                    Text {
                        width: 120
                        text: parent.modelData[0]
                        font: TypeScale.monoValue
                        color: Palette.inkSecondary
                        anchors.baseline: sample.baseline
                    }
                    Text {
                        id: sample
                        text: parent.modelData[1]
                        font: TypeScale[parent.modelData[0]]
                        color: Palette.ink
                    }
                }
            }
        }
    }
}
