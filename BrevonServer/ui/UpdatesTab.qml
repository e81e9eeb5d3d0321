import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The Updates tab: the running version and channel, the release the daemon found with its notes and
// verification data, and Check now, Download & verify, Show in file manager and Delete download. The status
// shown is the tab's own: loaded when it shows, replaced by a check, reloaded after a download or deletion.
TabContent {
    id: root

    required property QtObject state
    readonly property alias controller: controller

    objectName: "updatesTab"

    UpdatesTabController {
        id: controller
        model: root.state
    }

    component CheckButton: GhostButtonStyle {
        size: "small"
        symbol: "arrow.triangle.2.circlepath"
        text: controller.checkLabel
        enabled: !controller.isChecking
        onClicked: controller.checkNow()
    }
    component CardCaption: Text {
        font: TypeScale.fieldCaption
        color: Palette.inkSecondary
        textFormat: Text.PlainText
    }

    TabHeader {
        eyebrow: "Maintenance"
        title: "Updates"
        lead: "Brevon Halcyra ships through a signed channel. Every release carries an ed25519 signature \u2014 the server refuses anything that doesn't verify."
    }

    LoadingIndicator {
        visible: !controller.loaded
        onStarted: controller.load()
    }

    HeroCard {
        objectName: "updateCard"
        visible: controller.loaded && controller.releaseOffered

        Item {
            width: parent.width
            height: Math.max(releaseColumn.height, downloadButton.height)
            Column {
                id: releaseColumn
                width: parent.width - downloadButton.width - 12
                spacing: 6
                CardCaption {
                    text: "UPDATE AVAILABLE"
                }
                Text {
                    objectName: "releaseVersion"
                    width: parent.width
                    text: controller.releaseVersion
                    font: TypeScale.bigFigure
                    color: Palette.ink
                    elide: Text.ElideMiddle
                    textFormat: Text.PlainText
                }
                Text {
                    objectName: "releaseLine"
                    width: parent.width
                    text: controller.releaseLine
                    font: TypeScale.monoValue
                    color: Palette.inkSecondary
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
            HalcyraButtonStyle {
                id: downloadButton
                objectName: "downloadButton"
                anchors.right: parent.right
                size: "large"
                symbol: "arrow.down.circle"
                text: "Download & verify"
                enabled: !controller.isDownloading
                onClicked: controller.downloadAndVerify()
            }
        }
    }

    BVCard {
        objectName: "releaseCard"
        visible: controller.loaded && controller.releaseOffered
        title: controller.releaseTitle
        subtitle: "Each release ships with an ed25519 signature; the server refuses to stage anything that doesn't verify."

        Flickable {
            objectName: "releaseNotesScroll"
            visible: controller.hasNotes
            width: parent.width
            height: Math.min(220, notes.implicitHeight)
            contentWidth: width
            contentHeight: notes.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {
                policy: ScrollBar.AsNeeded
            }
            Text {
                id: notes
                objectName: "releaseNotes"
                width: parent.width
                text: controller.hasNotes ? controller.notesText : ""
                font: TypeScale.font(13, Font.Normal)
                color: Palette.slate
                lineHeightMode: Text.FixedHeight
                lineHeight: notesMetrics.lineSpacing + 3
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                FontMetrics {
                    id: notesMetrics
                    font: notes.font
                }
            }
        }
        Text {
            objectName: "noReleaseNotes"
            visible: !controller.hasNotes
            text: "No release notes published."
            font: TypeScale.font(13, Font.Normal)
            color: Palette.inkSecondary
            textFormat: Text.PlainText
        }
        BVDisclosure {
            objectName: "verificationDisclosure"
            label: "Verification details"
            KVRow {
                objectName: "pkgURLRow"
                label: "pkg URL"
                value: controller.pkgURL
                monospaced: true
                copyable: true
                labelWidth: 130
            }
            KVRow {
                objectName: "sha256Row"
                label: "SHA-256"
                value: controller.pkgSha256
                monospaced: true
                copyable: true
                labelWidth: 130
            }
            KVRow {
                objectName: "signatureRow"
                label: "Signature"
                value: controller.signatureText
                monospaced: true
                labelWidth: 130
            }
        }
        Row {
            objectName: "packageButtons"
            visible: controller.packageStaged
            spacing: 8
            GhostButtonStyle {
                objectName: "showPackageButton"
                size: "small"
                text: controller.showLabel
                onClicked: controller.showInFileManager()
            }
            GhostButtonStyle {
                objectName: "deleteDownloadButton"
                size: "small"
                danger: true
                text: "Delete download"
                onClicked: controller.deleteDownload()
            }
        }
        BVBanner {
            objectName: "installerBanner"
            kind: "info"
            icon: "info.circle"
            title: controller.installerTitle
            message: controller.installerMessage
        }
    }

    HeroCard {
        objectName: "upToDateCard"
        visible: controller.loaded && !controller.releaseOffered

        Item {
            width: parent.width
            height: Math.max(currentColumn.height, upToDateCheck.height)
            Column {
                id: currentColumn
                width: parent.width - upToDateCheck.width - 12
                spacing: 6
                CardCaption {
                    text: "UP TO DATE"
                }
                Text {
                    objectName: "upToDateVersion"
                    width: parent.width
                    text: controller.runningVersion
                    font: TypeScale.bigFigure
                    color: Palette.ok
                    elide: Text.ElideMiddle
                    textFormat: Text.PlainText
                }
                Text {
                    objectName: "upToDateLine"
                    width: parent.width
                    text: controller.upToDateLine
                    font: TypeScale.monoValue
                    color: Palette.inkSecondary
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                }
            }
            CheckButton {
                id: upToDateCheck
                objectName: "upToDateCheckButton"
                anchors.right: parent.right
            }
        }
    }

    BVCard {
        objectName: "installedCard"
        visible: controller.loaded
        title: "Currently installed"

        Item {
            width: parent.width
            height: Math.max(installedColumns.height, installedCheck.height)
            Row {
                id: installedColumns
                anchors.verticalCenter: parent.verticalCenter
                spacing: 24
                Column {
                    spacing: 3
                    CardCaption {
                        text: "VERSION"
                    }
                    Text {
                        objectName: "installedVersion"
                        text: controller.runningVersion
                        font: TypeScale.font(13, Font.Bold, true)
                        color: Palette.ink
                        textFormat: Text.PlainText
                    }
                }
                Column {
                    spacing: 3
                    CardCaption {
                        text: "CHANNEL"
                    }
                    Text {
                        objectName: "installedChannel"
                        text: controller.channelTitle
                        font: TypeScale.font(13, Font.DemiBold)
                        color: Palette.ink
                        textFormat: Text.PlainText
                    }
                }
                Column {
                    spacing: 3
                    CardCaption {
                        text: "LAST CHECKED"
                    }
                    Text {
                        objectName: "installedLastChecked"
                        text: controller.lastCheckedText
                        font: TypeScale.font(13, Font.Normal)
                        color: Palette.ink
                        textFormat: Text.PlainText
                    }
                }
            }
            CheckButton {
                id: installedCheck
                objectName: "installedCheckButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        OutcomeText {
            objectName: "updaterError"
            isError: true
            text: controller.updaterError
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
}
