import QtQuick
import QtQuick.Controls
import BrevonServer.App

// The main window. Its content is a placeholder showing the daemon's phase until the root view lands.
ApplicationWindow {
    id: window
    objectName: "main"
    title: "Brevon Halcyra"
    minimumWidth: 720
    minimumHeight: 540
    width: 900
    height: 640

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

    Item {
        anchors.fill: parent
        Component.onCompleted: ServerState.startPolling()

        Label {
            objectName: "phaseLabel"
            anchors.centerIn: parent
            text: ServerState.phase.label
        }
    }
}
