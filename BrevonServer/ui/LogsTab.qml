import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The Logs tab: the logging mode, retention and prompt-contents switch over a working copy of the daemon's
// settings (loaded when the tab shows, sent whole by Save), and the usage CSV and audit JSONL exports.
TabContent {
    id: root

    required property QtObject state
    readonly property alias controller: controller

    objectName: "logsTab"

    LogsTabController {
        id: controller
        model: root.state
    }

    TabHeader {
        eyebrow: "Auditing"
        title: "What this server remembers"
        lead: "Brevon doesn't log anything by default. Turn on logging only if you need request metadata for billing or compliance."
    }

    LoadingIndicator {
        visible: !controller.loaded
        onStarted: controller.load()
    }

    BVCard {
        objectName: "modeCard"
        visible: controller.loaded
        title: "Logging mode"
        subtitle: "Pick what you want recorded. Each mode is more permissive than the one to its left."

        EqualColumns {
            width: parent.width
            spacing: 10
            // A fixed count, so the cards stay while the copy changes (each reads its own entry).
            model: 3
            delegate: ModeCard {
                readonly property var card: controller.modeCards[index]

                objectName: "modeCard_" + card.mode
                width: parent.columnWidth
                height: parent.tallest
                title: card.title
                label: card.label
                description: card.description
                isOn: card.isOn
                onTap: controller.selectMode(card.mode)
            }
        }
        Item {
            width: parent.width
            height: 9
            Rectangle {
                y: 4
                width: parent.width
                height: 1
                color: Palette.hairline
            }
        }
        Item {
            width: parent.width
            height: Math.max(retention.height, saveButton.height)
            Column {
                id: retention
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                FieldCaption {
                    text: "KEEP RECORDS FOR"
                }
                SegmentedPicker {
                    objectName: "retentionPicker"
                    label: "Retention"
                    options: controller.retentionOptions
                    value: controller.retentionSelection
                    onActivated: value => controller.retentionDays = Number(value)
                }
            }
            HalcyraButtonStyle {
                id: saveButton
                objectName: "saveButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Save"
                onClicked: controller.save()
            }
        }
        BVBanner {
            objectName: "auditWarning"
            visible: controller.showsAuditWarning
            kind: "warn"
            icon: "exclamationmark.triangle.fill"
            title: "Audit mode stores prompt and response text."
            message: "Make sure your retention settings comply with your organization's data handling policy."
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
    }

    BVCard {
        objectName: "masterSwitchCard"
        visible: controller.loaded
        title: "Include prompt contents in diagnostic exports"
        subtitle: "Even in Audit mode, exports redact prompt text unless this master switch is on. Required for some support bundles."
        accessory: Component {
            HalcyraSwitchStyle {
                objectName: "masterSwitch"
                checked: controller.includePromptContentsInDiagnostics
                onToggled: controller.includePromptContentsInDiagnostics = checked
            }
        }
    }

    BVCard {
        objectName: "exportCard"
        visible: controller.loaded
        title: "Export"
        subtitle: "Save what's been logged to disk. CSV is request metadata. JSONL contains full audit detail."

        Item {
            width: parent.width
            height: Math.max(exportButtons.height, contentsBox.height)
            Row {
                id: exportButtons
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                GhostButtonStyle {
                    objectName: "exportCSVButton"
                    size: "small"
                    symbol: "square.and.arrow.down"
                    text: "Save usage CSV"
                    onClicked: controller.exportUsageCSV()
                }
                GhostButtonStyle {
                    objectName: "exportJSONLButton"
                    size: "small"
                    symbol: "square.and.arrow.down"
                    text: "Save audit JSONL"
                    enabled: controller.canExportAudit
                    onClicked: controller.exportAuditJSONL()
                }
            }
            HalcyraCheckBox {
                id: contentsBox
                objectName: "includeContentsBox"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "Include prompt contents"
                textSize: 12
                enabled: controller.includePromptContentsInDiagnostics
                checked: controller.includeContents
                onToggled: controller.includeContents = checked
            }
        }
        Text {
            width: parent.width
            text: "Privacy-mode exports never contain prompt text. JSONL respects the include-contents toggle only when the master switch above is on."
            font: TypeScale.secondary
            color: Palette.inkSecondary
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
        }
    }
}
