import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Models tab: without a status only the "Server unreachable" card; with one the hero card (the running
// model's name, health pill, stage pills and technical details), the staged update with Promote and Roll
// back, the rollback history, and the last action's success or danger banner. The organisation preamble
// card comes last in either case.
TabContent {
    id: root

    required property QtObject state

    readonly property alias controller: controller
    readonly property alias preamble: preambleEditor

    objectName: "modelsTab"

    ModelsTabController {
        id: controller
        model: root.state
    }

    TabHeader {
        objectName: "modelsHeader"
        eyebrow: "Engine"
        title: "Models"
        lead: "Brevon runs one model at a time. The free Brevon app delivers updates, and you decide when production switches."
    }

    BVCard {
        objectName: "unreachableCard"
        visible: !controller.hasStatus
        title: "Server unreachable"
        subtitle: "Start the server from the Status tab to inspect model state."
    }

    HeroCard {
        objectName: "heroCard"
        visible: controller.hasStatus

        Column {
            width: parent.width
            spacing: 14

            Item {
                width: parent.width
                height: Math.max(nameColumn.implicitHeight, healthPill.height)

                Column {
                    id: nameColumn
                    width: parent.width - healthPill.width - 12
                    spacing: 6

                    Text {
                        text: "LOADED \u00b7 PRODUCTION"
                        font: TypeScale.font(9.5, Font.DemiBold, true, 2)
                        color: Palette.inkSecondary
                    }
                    Text {
                        objectName: "modelName"
                        width: parent.width
                        text: controller.heroName
                        font: TypeScale.font(24, Font.Black, false, 0.4)
                        color: Palette.ink
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        textFormat: Text.PlainText
                    }
                    Text {
                        objectName: "importedLine"
                        visible: controller.hasRunning
                        width: parent.width
                        text: controller.importedLine
                        font: TypeScale.font(11, Font.Medium, true)
                        color: Palette.inkSecondary
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                }
                BVPill {
                    id: healthPill
                    objectName: "healthPill"
                    anchors.right: parent.right
                    label: controller.healthLabel
                    kind: controller.healthKind
                    withDot: true
                }
            }

            Row {
                objectName: "stagePills"
                visible: controller.hasStages
                spacing: 6
                Repeater {
                    model: controller.stagePills
                    BVPill {
                        objectName: "stagePill"
                        label: modelData.label
                        kind: modelData.kind
                        mono: true
                    }
                }
            }

            BVDisclosure {
                objectName: "technicalDetails"
                visible: controller.hasRunning
                width: parent.width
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
                        copyable: true
                        labelWidth: 130
                    }
                }
            }
        }
    }

    Column {
        objectName: "stagedSection"
        visible: controller.hasStatus && controller.hasStaged
        width: parent.width
        spacing: 12

        BVBanner {
            objectName: "stagedBanner"
            kind: "brand"
            icon: "sparkles"
            title: controller.stagedBannerTitle
            message: "The free Brevon AI app delivered a new model. Promotion is reversible."
        }

        BVCard {
            objectName: "stagedCard"
            title: controller.stagedTitle
            subtitle: controller.stagedSubtitle
            accessory: Component {
                Row {
                    spacing: 6
                    baselineOffset: promoteButton.y + promoteButton.baselineOffset
                    GhostButtonStyle {
                        objectName: "rollBackButton"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Roll back"
                        size: "small"
                        enabled: controller.canRollBack
                        onClicked: controller.rollback()
                    }
                    HalcyraButtonStyle {
                        id: promoteButton
                        objectName: "promoteButton"
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Promote"
                        size: "small"
                        onClicked: controller.promote()
                    }
                }
            }

            BVBanner {
                objectName: "restartBanner"
                visible: controller.restartRequired
                kind: "warn"
                icon: "exclamationmark.triangle.fill"
                title: "Restart required after promoting."
                message: "The running engine doesn't hot-swap models \u2014 use the Status tab to restart when you're ready."
            }
        }
    }

    BVCard {
        objectName: "historyCard"
        visible: controller.hasStatus && controller.historyRows.length > 0
        title: "Rollback history"
        subtitle: "Most recent first. Rollback restores the top entry and asks you to restart."

        Column {
            width: parent.width
            spacing: 0
            // The card's column spaces its children; the rows sit directly against each other.
            Repeater {
                model: controller.historyRows
                Item {
                    objectName: "historyRow"
                    width: parent.width
                    height: rowContent.height + 20

                    readonly property bool hasDivider: modelData.divider

                    Item {
                        id: rowContent
                        y: 10
                        width: parent.width
                        height: Math.max(entryTexts.implicitHeight, rollBackTo.visible ? rollBackTo.height : 0)

                        Column {
                            id: entryTexts
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - (rollBackTo.visible ? rollBackTo.width + 12 : 0)
                            spacing: 4

                            Row {
                                spacing: 7
                                Text {
                                    objectName: "historyAlias"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: modelData.alias
                                    font: TypeScale.font(12.5, Font.DemiBold, true)
                                    color: Palette.ink
                                    textFormat: Text.PlainText
                                }
                                BVPill {
                                    objectName: "historyPill"
                                    anchors.verticalCenter: parent.verticalCenter
                                    visible: modelData.pill !== ""
                                    label: modelData.pill
                                    kind: "muted"
                                    mono: true
                                }
                            }
                            Text {
                                objectName: "historyPromoted"
                                text: modelData.promoted
                                font: TypeScale.font(11, Font.Medium, true)
                                color: Palette.inkSecondary
                                textFormat: Text.PlainText
                            }
                        }
                        GhostButtonStyle {
                            id: rollBackTo
                            objectName: "rollBackToButton"
                            visible: modelData.canRollBack
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Roll back to this"
                            size: "small"
                            onClicked: controller.rollback()
                        }
                    }
                    Rectangle {
                        objectName: "historyDivider"
                        visible: parent.hasDivider
                        anchors.bottom: parent.bottom
                        width: parent.width
                        height: 1
                        color: Palette.hairline
                    }
                }
            }
        }
    }

    BVBanner {
        objectName: "successBanner"
        visible: controller.hasStatus && controller.statusMessage !== ""
        kind: "success"
        icon: "checkmark.circle.fill"
        message: controller.statusMessage
    }

    BVBanner {
        objectName: "errorBanner"
        visible: controller.hasStatus && controller.lastError !== ""
        kind: "danger"
        icon: "exclamationmark.triangle.fill"
        message: controller.lastError
    }

    OrgPreambleEditor {
        id: preambleEditor
        state: root.state
    }
}
