import QtQuick
import QtQuick.Controls
import BrevonServer.App

// The tray icon's panel: a frameless popup. A placeholder showing the phase until the panel's content lands.
Window {
    objectName: "panel"
    flags: Qt.Popup | Qt.FramelessWindowHint
    width: 320
    height: 96
    color: palette.window

    Label {
        anchors.centerIn: parent
        text: ServerState.phase.label
    }
}
