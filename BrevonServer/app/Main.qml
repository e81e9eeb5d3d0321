import QtQuick
import QtQuick.Controls
import BrevonServer.App
import BrevonServer.UI

// The main window: the root view, whose shown view sets the minimum size (never below 720 × 540).
ApplicationWindow {
    id: window
    objectName: "main"
    title: "Brevon Halcyra"
    minimumWidth: Math.max(720, rootView.minimumWidth)
    minimumHeight: Math.max(540, rootView.minimumHeight + (menuBar ? menuBar.height : 0))
    width: 1040
    height: 720

    menuBar: MenuBar {
        Menu {
            title: qsTr("&File")
            Action {
                objectName: "openStateFolder"
                text: qsTr("Open State Folder")
                shortcut: "Ctrl+Shift+,"
                onTriggered: Halcyra.openStateFolder()
            }
            MenuSeparator {}
            Action {
                objectName: "quit"
                text: qsTr("&Quit")
                shortcut: "Ctrl+Q"
                onTriggered: Halcyra.quit()
            }
        }
    }

    RootView {
        id: rootView
        objectName: "rootView"
        anchors.fill: parent
        state: ServerState
        Component.onCompleted: ServerState.startPolling()
    }
}
