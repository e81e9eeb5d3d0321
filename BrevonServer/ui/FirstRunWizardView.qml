import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The first-run wizard: the step rail (brand line, the five numbered rows, jumps back only), a hairline and
// the scrolling content column with the current step's view, made anew on every step change. Return runs
// the shown step's default action while it is enabled. Never laid out below 920 × 620.
Rectangle {
    id: root

    required property QtObject state

    // False stills the steps' progress indicators (screenshots).
    property bool spinnersRun: true
    // Seams of tests and screenshots for the readiness step: a prefix of its standard folders, hardware facts
    // judged instead of this machine's, the store address.
    property string bundleRoot: ""
    property var hardwareFacts: ({})
    property string storeURL: ""
    readonly property real minimumWidth: 920
    readonly property real minimumHeight: 620
    readonly property alias controller: shell
    readonly property string step: shell.stepName
    readonly property Item stepView: stepLoader.item
    readonly property alias content: contentColumn

    objectName: "firstRunWizard"
    color: Palette.surface

    FirstRunWizardController {
        id: shell
        model: root.state
        // Every step change makes the step's view anew, with its initial state, at the top of the column.
        onStepChanged: {
            stepLoader.sourceComponent = null
            contentColumn.contentY = 0
            stepLoader.sourceComponent = root.stepComponent(step)
        }
    }

    function stepComponent(step) {
        return [welcome, readiness, adminSecret, setupStart, done][step]
    }

    Shortcut {
        sequences: ["Return", "Enter"]
        onActivated: {
            const view = stepLoader.item
            if (view && view.defaultEnabled) view.defaultAction()
        }
    }

    Rectangle {
        id: rail
        objectName: "wizardRail"
        width: 240
        height: Math.max(root.height, root.minimumHeight)
        color: Palette.page

        Column {
            width: parent.width

            Row {
                x: 18
                topPadding: 22
                bottomPadding: 4
                spacing: 10
                HalcyraLogoMark {
                    anchors.verticalCenter: parent.verticalCenter
                    size: 32
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "BREVON"
                    font: TypeScale.font(14, Font.Black, false, 2)
                    color: Palette.ink
                }
            }
            Text {
                x: 18
                text: "First-run setup \u00B7 ~6 minutes"
                font: TypeScale.font(11, Font.Normal)
                color: Palette.inkSecondary
            }
            Text {
                x: 18
                topPadding: 24
                bottomPadding: 8
                text: "STEPS"
                font: TypeScale.font(9.5, Font.DemiBold, true, 2)
                color: Palette.inkSecondary
            }
            Column {
                x: 10
                width: parent.width - 20
                spacing: 2
                Repeater {
                    // A fixed count, so the rows stay in place and only their looks follow the step.
                    model: 5
                    delegate: WizardRailRow {
                        required property int index
                        readonly property var row: shell.rows[index]
                        objectName: "railRow" + index
                        width: parent.width
                        number: row.number
                        title: row.title
                        rowState: row.state
                        onClicked: shell.select(index)
                    }
                }
            }
        }
    }
    Rectangle {
        id: divider
        x: rail.width
        width: 1
        height: rail.height
        color: Palette.hairline
    }
    Flickable {
        id: contentColumn
        objectName: "wizardContent"
        x: divider.x + 1
        width: Math.max(root.width, root.minimumWidth) - x
        height: Math.max(root.height, root.minimumHeight)
        contentWidth: width
        contentHeight: stepLoader.item ? stepLoader.item.implicitHeight : 0
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "wizardScrollBar"
            policy: contentColumn.contentHeight > contentColumn.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        Loader {
            id: stepLoader
            objectName: "stepLoader"
            width: contentColumn.width
            sourceComponent: root.stepComponent(shell.step)
            onLoaded: {
                item.width = Qt.binding(() => contentColumn.width)
                if (item.spinnersRun !== undefined) item.spinnersRun = Qt.binding(() => root.spinnersRun)
            }
        }
    }

    Component {
        id: welcome
        WizardWelcome {
            wizard: shell
        }
    }
    Component {
        id: readiness
        WizardReadiness {
            wizard: shell
            standardRoot: root.bundleRoot
            facts: root.hardwareFacts
            storeURL: root.storeURL
        }
    }
    Component {
        id: adminSecret
        WizardAdminSecret {
            wizard: shell
        }
    }
    Component {
        id: setupStart
        WizardSetupStart {
            wizard: shell
        }
    }
    Component {
        id: done
        WizardDone {
            wizard: shell
        }
    }
}
