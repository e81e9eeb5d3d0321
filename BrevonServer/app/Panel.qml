import QtQuick
import BrevonServer.App
import BrevonServer.UI

// The tray icon's panel: a frameless popup holding the panel view, as tall as its content. Opening the
// window and quitting go to the program.
Window {
    id: window
    objectName: "panel"
    flags: Qt.Popup | Qt.FramelessWindowHint
    width: 320
    height: menu.implicitHeight
    color: "white"

    MenuBarMenu {
        id: menu
        objectName: "panelMenu"
        state: ServerState
    }
    Connections {
        target: menu.controller
        function onShowWindowRequested() {
            window.hide()
            Halcyra.showMainWindow()
        }
        function onQuitRequested() { Halcyra.quit() }
    }
}
