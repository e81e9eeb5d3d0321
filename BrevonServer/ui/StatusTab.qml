import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The Status tab: header by phase; the hero card with the phase, start/stop, the two endpoints and the last
// action's error; the Model, Hardware and Concurrency tiles; the start-at-login card with its removal and
// confirmation; the technical details. Endpoints, tiles and details show only while a status is known.
TabContent {
    id: root

    required property QtObject state

    readonly property alias controller: controller

    objectName: "statusTab"

    StatusTabController {
        id: controller
        model: root.state
    }

    Component.onCompleted: controller.syncStartAtLogin()

    TabHeader {
        objectName: "statusHeader"
        eyebrow: "Server"
        title: controller.headerTitle
        lead: controller.headerLead
    }

    HeroCard {
        objectName: "heroCard"

        Column {
            width: parent.width
            spacing: 16

            Item {
                width: parent.width
                height: Math.max(statusColumn.implicitHeight, startStop.height)

                Column {
                    id: statusColumn
                    width: parent.width - startStop.width - 12
                    spacing: 6

                    Text {
                        text: "PHASE"
                        font: TypeScale.font(9.5, Font.DemiBold, true, 2)
                        color: Palette.inkSecondary
                    }
                    Text {
                        objectName: "phaseLabel"
                        width: parent.width
                        text: controller.phaseLabel
                        font: TypeScale.font(28, Font.Black, false, 0.6)
                        color: Palette[controller.phaseColour]
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                    Text {
                        objectName: "phaseDetail"
                        width: parent.width
                        text: controller.phaseDetail
                        font: TypeScale.font(11, Font.Medium, true)
                        color: Palette.inkSecondary
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                }
                // One button whose style follows the flag; a press passes the flag it was drawn with.
                Loader {
                    id: startStop
                    objectName: "startStopLoader"
                    anchors.right: parent.right
                    sourceComponent: controller.showsStop ? stopButton : startButton
                }
            }

            Column {
                objectName: "endpoints"
                visible: controller.hasStatus
                width: parent.width
                spacing: 8
                Repeater {
                    model: controller.endpoints
                    EndpointBox {
                        objectName: "endpoint" + modelData.label
                        width: parent.width
                        label: modelData.label
                        url: modelData.url
                        dashed: modelData.dashed
                        muted: modelData.muted
                    }
                }
            }

            GhostButtonStyle {
                objectName: "openLoginItemsButton"
                visible: controller.requiresApproval
                text: Wording.platformText("Open Login Items\u2026")
                size: "small"
                onClicked: controller.openLoginItems()
            }

            Text {
                objectName: "startError"
                visible: controller.startError !== ""
                width: parent.width
                text: controller.startError
                font: TypeScale.font(12, Font.Normal)
                color: Palette.danger
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
            }
        }
    }

    Grid {
        objectName: "tiles"
        visible: controller.hasStatus
        width: parent.width
        columns: 2
        columnSpacing: 10
        rowSpacing: 10
        verticalItemAlignment: Grid.AlignVCenter

        Repeater {
            model: controller.tiles
            StatTile {
                objectName: "tile" + modelData.label
                width: (parent.width - 10) / 2
                icon: modelData.icon
                label: modelData.label
                value: modelData.value
                detail: modelData.detail
            }
        }
    }

    BVCard {
        objectName: "startAtLoginCard"
        title: "Start at login"
        subtitle: controller.startAtLoginSubtitle
        accessory: Component {
            HalcyraSwitchStyle {
                id: loginSwitch
                objectName: "startAtLoginSwitch"
                checked: controller.startAtLogin
                onToggled: {
                    controller.setStartAtLogin(checked)
                    // The switch keeps following the controller after the user's flip.
                    loginSwitch.checked = Qt.binding(() => controller.startAtLogin)
                }
            }
        }

        Row {
            visible: controller.serviceEnabled
            GhostButtonStyle {
                objectName: "removeButton"
                text: Wording.platformText("Remove from Login Items\u2026")
                danger: true
                size: "small"
                onClicked: controller.showRemoveConfirm = true
            }
        }
    }

    BVCard {
        objectName: "technicalCard"
        visible: controller.hasStatus

        BVDisclosure {
            objectName: "technicalDetails"
            label: "Technical details"
            isExpanded: controller.showTechnical
            onIsExpandedChanged: controller.showTechnical = isExpanded

            Repeater {
                model: controller.technicalRows
                KVRow {
                    objectName: "technicalRow"
                    label: modelData.label
                    value: modelData.value
                    monospaced: true
                    copyable: modelData.copyable
                    labelWidth: 130
                }
            }
        }
    }

    Component {
        id: startButton
        HalcyraButtonStyle {
            objectName: "startStopButton"
            symbol: "play.fill"
            text: "Start server"
            labelSpacing: 6
            onClicked: controller.startOrStop(false)
        }
    }
    Component {
        id: stopButton
        GhostButtonStyle {
            objectName: "startStopButton"
            symbol: "stop.fill"
            text: "Stop server"
            danger: true
            labelSpacing: 6
            onClicked: controller.startOrStop(true)
        }
    }

    ConfirmationDialog {
        objectName: "removeConfirm"
        shown: controller.showRemoveConfirm
        title: Wording.platformText("Stop Brevon Halcyra and remove it from Login Items?")
        message: Wording.platformText(
                     "The server will stop and the Login Items entry will be deleted. You'll need to re-run setup to bring it back.")
        actionText: "Remove"
        onAccepted: controller.removeFromLoginItems()
        onClosed: controller.showRemoveConfirm = false
    }
}
