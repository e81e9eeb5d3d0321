import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Models tab over a real daemon that runs no model: "NO MODEL LOADED", the muted pill, no details.
Item {
    id: root
    width: 820
    height: 760

    readonly property bool ready: tab.controller.hasStatus && tab.preamble.controller.loaded

    ModelsTab {
        id: tab
        anchors.fill: parent
        state: shotSupport.newModel(shotSupport.startDaemon())
        Component.onCompleted: shotSupport.refresh(state)
    }
    // Keeps frames coming (so the shot waits) until the status and the preamble have loaded.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: !root.ready
    }
}
