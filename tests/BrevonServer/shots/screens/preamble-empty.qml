import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The organisation preamble card over a real daemon with no preamble stored, once loaded.
Rectangle {
    id: root
    width: 760
    height: 420
    color: Palette.page

    OrgPreambleEditor {
        id: editor
        x: 32
        y: 24
        width: root.width - 64
        state: shotSupport.newModel(shotSupport.startDaemon())
    }

    // Keeps frames coming (so the shot waits) until the load has answered.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: !editor.controller.loaded
    }
}
