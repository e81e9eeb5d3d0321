import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The main window's content: the first-run wizard while set-up is not complete, else the main window view.
// The shown view follows the model's flag at once and is made anew on each switch.
Item {
    id: root

    required property QtObject state

    readonly property bool showsWizard: !state.hasCompletedFirstRun
    readonly property real minimumWidth: loader.item ? loader.item.minimumWidth : 0
    readonly property real minimumHeight: loader.item ? loader.item.minimumHeight : 0
    readonly property Item view: loader.item

    Loader {
        id: loader
        objectName: "rootLoader"
        anchors.fill: parent
        sourceComponent: root.showsWizard ? wizard : mainWindow
    }

    Component {
        id: wizard
        FirstRunWizardView {
            state: root.state
        }
    }
    Component {
        id: mainWindow
        MainWindowView {
            state: root.state
        }
    }
}
