import BrevonServer.Theme
import QtQuick

// Buttons of each kind and size, normal and pressed; the switch off and on; the text field and the editor,
// empty and filled.
Rectangle {
    width: 900
    height: 620
    color: Palette.page

    Column {
        x: 32
        y: 28
        spacing: 22

        Repeater {
            model: [
                { "title": "PRIMARY", "kind": "primary", "danger": false },
                { "title": "SECONDARY", "kind": "ghost", "danger": false },
                { "title": "SECONDARY · DANGER", "kind": "ghost", "danger": true },
            ]
            Column {
                id: group
                required property var modelData
                spacing: 10
                Text {
                    text: group.modelData.title
                    font: TypeScale.fieldCaption
                    color: Palette.inkSecondary
                }
                Row {
                    spacing: 14
                    Repeater {
                        model: ["regular", "large", "small"]
                        Row {
                            id: pair
                            required property string modelData
                            spacing: 10
                            Repeater {
                                model: [false, true]
                                Loader {
                                    required property bool modelData
                                    anchors.verticalCenter: parent.verticalCenter
                                    sourceComponent: group.modelData.kind === "primary" ? primary : ghost
                                    property string sizeName: pair.modelData
                                    property bool pressedLook: modelData
                                    property bool dangerLook: group.modelData.danger
                                }
                            }
                        }
                    }
                }
            }
        }

        Component {
            id: primary
            HalcyraButtonStyle {
                text: sizeName + (pressedLook ? " pressed" : "")
                size: sizeName
                down: pressedLook
            }
        }
        Component {
            id: ghost
            GhostButtonStyle {
                text: (dangerLook ? "Delete " : "Save ") + sizeName + (pressedLook ? " pressed" : "")
                size: sizeName
                danger: dangerLook
                down: pressedLook
            }
        }

        Row {
            spacing: 14
            HalcyraButtonStyle {
                text: "Start Brevon Halcyra"
                symbol: "play.fill"
                size: "large"
                labelSpacing: 6
            }
            GhostButtonStyle {
                text: "Check now"
                symbol: "arrow.triangle.2.circlepath"
                size: "small"
            }
            GhostButtonStyle {
                symbol: "trash"
                danger: true
                size: "small"
            }
        }

        Text {
            text: "SWITCH · OFF · ON"
            font: TypeScale.fieldCaption
            color: Palette.inkSecondary
        }
        Row {
            spacing: 20
            HalcyraSwitchStyle {
                text: "never shown"
                checked: false
            }
            HalcyraSwitchStyle {
                checked: true
            }
        }

        Text {
            text: "TEXT FIELD · EDITOR · EMPTY AND FILLED"
            font: TypeScale.fieldCaption
            color: Palette.inkSecondary
        }
        Row {
            spacing: 14
            BVTextFieldStyle {
                width: 240
                placeholderText: "Key name"
            }
            BVTextFieldStyle {
                width: 240
                text: "Production gateway"
            }
            BVTextFieldStyle {
                width: 240
                monospaced: true
                text: "11434"
            }
        }
        Row {
            spacing: 14
            BVTextEditor {
                width: 380
                minHeight: 90
            }
            BVTextEditor {
                width: 380
                minHeight: 90
                text: "You are the assistant of a small organisation.\nAnswer briefly and cite the library when you use it."
            }
        }
    }
}
