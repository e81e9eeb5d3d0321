import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The tray panel, 320 wide: the brand and phase, the endpoints to copy, the running server's figures, the
// actions and Quit. `controller.showWindowRequested` and `quitRequested` are the program's to answer.
Rectangle {
    id: root

    required property QtObject state
    readonly property alias controller: controller

    objectName: "menuBarMenu"
    width: 320
    implicitHeight: column.implicitHeight
    height: implicitHeight
    color: Palette.surface

    MenuBarController {
        id: controller
        model: root.state
    }

    component Divider: Rectangle {
        width: parent.width
        height: 1
        color: Palette.hairline
    }
    component SectionLabel: Text {
        width: parent.width
        leftPadding: 14
        rightPadding: 14
        topPadding: 4
        bottomPadding: 4
        font: TypeScale.fieldCaption
        color: Palette.inkSecondary
        textFormat: Text.PlainText
    }
    component Section: Column {
        width: parent.width
        topPadding: 6
        bottomPadding: 6
    }

    Column {
        id: column
        width: parent.width

        Item {
            objectName: "panelHeader"
            width: parent.width
            height: header.implicitHeight + 22
            Row {
                id: header
                x: 14
                y: 12
                spacing: 10
                HalcyraLogoMark {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 26
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 1
                    Text {
                        text: "BREVON HALCYRA"
                        font: TypeScale.font(12, Font.Black, false, 1.6)
                        color: Palette.ink
                        textFormat: Text.PlainText
                    }
                    Text {
                        objectName: "panelStatusLine"
                        text: controller.statusLine
                        font: TypeScale.font(10, Font.Medium, true, 1.4)
                        color: Palette.inkSecondary
                        textFormat: Text.PlainText
                    }
                }
            }
            BVShape {
                width: parent.width
                height: 2
                gradient: Palette.stripeGradient
            }
        }
        Divider {}
        Section {
            objectName: "endpointsSection"
            SectionLabel {
                text: "ENDPOINTS"
            }
            MBItem {
                objectName: "copyLocalRow"
                visible: controller.statusKnown
                symbol: "cpu"
                label: "Copy localhost endpoint"
                shortcut: controller.localShortcut
                onClicked: controller.copyLocalEndpoint()
            }
            MBItem {
                objectName: "copyLANRow"
                visible: controller.statusKnown && controller.lanEnabled
                symbol: "wifi"
                label: "Copy LAN endpoint"
                onClicked: controller.copyLANEndpoint()
            }
            Text {
                objectName: "notReachable"
                visible: !controller.statusKnown
                width: parent.width
                leftPadding: 14
                rightPadding: 14
                topPadding: 6
                bottomPadding: 6
                text: "Daemon not reachable"
                font: TypeScale.body
                color: Palette.inkSecondary
                textFormat: Text.PlainText
            }
        }
        Divider {}
        Section {
            objectName: "serverStateSection"
            SectionLabel {
                text: "SERVER STATE"
            }
            MBStat {
                objectName: "modelStat"
                visible: controller.statusKnown
                label: "Model"
                value: controller.modelText
            }
            MBStat {
                objectName: "uptimeStat"
                visible: controller.statusKnown
                label: "Uptime"
                value: controller.uptimeText
            }
            MBStat {
                objectName: "inFlightStat"
                visible: controller.statusKnown && controller.inFlightText !== ""
                label: "In flight"
                value: controller.inFlightText
            }
            Text {
                objectName: "updateLine"
                visible: controller.statusKnown && controller.updateLine !== ""
                width: parent.width
                leftPadding: 14
                rightPadding: 14
                topPadding: 6
                bottomPadding: 6
                text: controller.updateLine
                font: TypeScale.font(11, Font.DemiBold, true)
                color: Palette.ok
                textFormat: Text.PlainText
            }
        }
        Divider {}
        Section {
            objectName: "actionsSection"
            SectionLabel {
                text: "ACTIONS"
            }
            MBItem {
                objectName: "startStopRow"
                symbol: controller.isRunning ? "stop.fill" : "play.fill"
                label: controller.isRunning ? "Stop server" : "Start server"
                onClicked: controller.toggleServer()
            }
            MBItem {
                objectName: "refreshRow"
                symbol: "arrow.triangle.2.circlepath"
                label: "Refresh"
                onClicked: controller.refresh()
            }
            MBItem {
                objectName: "openRow"
                symbol: "macwindow"
                label: "Open Brevon Halcyra\u2026"
                shortcut: controller.openShortcut
                onClicked: controller.openMainWindow()
            }
            MBItem {
                objectName: "rerunRow"
                symbol: "wand.and.stars"
                label: "Re-run setup\u2026"
                onClicked: controller.rerunSetup()
            }
        }
        Divider {}
        Section {
            objectName: "quitSection"
            MBItem {
                objectName: "quitRow"
                symbol: "xmark"
                label: "Quit Brevon Halcyra"
                shortcut: controller.quitShortcut
                danger: true
                onClicked: controller.quit()
            }
        }
    }
}
