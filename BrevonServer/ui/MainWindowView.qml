import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import BrevonServer.UI

// The main window view: the sidebar, a hairline and the selected tab (made anew each time it is selected),
// with the toolbar's phase chip and Refresh. Opens on Status.
Item {
    id: root

    required property QtObject state

    property int selection: 0
    readonly property real minimumWidth: 880
    readonly property real minimumHeight: 580
    readonly property string title: "Brevon Halcyra"
    readonly property alias subtitle: controller.subtitle
    readonly property alias controller: controller
    readonly property Item tabView: tabLoader.item

    objectName: "mainWindowView"

    // The view of a tab; tabs not built yet show their title.
    function tabComponent(index) {
        switch (index) {
        case 0:
            return statusTab
        case 1:
            return keysTab
        case 2:
            return modelsTab
        case 3:
            return logsTab
        case 4:
            return networkTab
        case 5:
            return updatesTab
        case 6:
            return diagnosticsTab
        }
        return placeholder
    }

    // A tab's view is made anew each time it is selected, so its unsaved edits and messages go with it.
    onSelectionChanged: {
        tabLoader.sourceComponent = null
        tabLoader.sourceComponent = tabComponent(selection)
    }

    MainWindowController {
        id: controller
        model: root.state
    }

    Item {
        anchors.fill: parent

        HalcyraSidebar {
            id: sidebar
            height: parent.height
            tabs: controller.tabs
            selection: root.selection
            pinnedModel: controller.pinnedModel
            onSelected: index => root.selection = index
        }
        Rectangle {
            id: divider
            x: sidebar.width
            width: 1
            height: parent.height
            color: Palette.hairline
        }
        Column {
            x: divider.x + 1
            width: parent.width - x
            height: parent.height

            Rectangle {
                id: toolbar
                objectName: "toolbar"
                width: parent.width
                height: 44
                color: Palette.surface
                Column {
                    x: 16
                    anchors.verticalCenter: parent.verticalCenter
                    Text {
                        text: root.title
                        font: TypeScale.font(13, Font.DemiBold)
                        color: Palette.ink
                    }
                    Text {
                        objectName: "windowSubtitle"
                        text: root.subtitle
                        font: TypeScale.font(11, Font.Normal)
                        color: Palette.inkSecondary
                    }
                }
                Row {
                    anchors.right: parent.right
                    anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 10
                    StatusChip {
                        objectName: "toolbarChip"
                        anchors.verticalCenter: parent.verticalCenter
                        phase: root.state.phase
                    }
                    GhostButtonStyle {
                        objectName: "refreshButton"
                        anchors.verticalCenter: parent.verticalCenter
                        symbol: "arrow.clockwise"
                        size: "small"
                        text: ""
                        ToolTip.text: "Refresh"
                        ToolTip.visible: hovered
                        onClicked: controller.refresh()
                    }
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: Palette.hairline
                }
            }
            Loader {
                id: tabLoader
                objectName: "tabLoader"
                width: parent.width
                height: parent.height - toolbar.height
                sourceComponent: root.tabComponent(root.selection)
            }
        }
    }

    Component {
        id: statusTab
        StatusTab {
            state: root.state
        }
    }
    Component {
        id: keysTab
        KeysTab {
            state: root.state
        }
    }
    Component {
        id: modelsTab
        ModelsTab {
            state: root.state
        }
    }
    Component {
        id: logsTab
        LogsTab {
            state: root.state
        }
    }
    Component {
        id: networkTab
        NetworkTab {
            state: root.state
        }
    }
    Component {
        id: updatesTab
        UpdatesTab {
            state: root.state
        }
    }
    Component {
        id: diagnosticsTab
        DiagnosticsTab {
            state: root.state
        }
    }
    Component {
        id: placeholder
        TabPlaceholder {
            title: controller.tabs[root.selection].title
        }
    }
}
