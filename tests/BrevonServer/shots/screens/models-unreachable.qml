import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Models tab with no daemon answering, after two polls: the unreachable card and the preamble card.
Item {
    id: root
    width: 820
    height: 720

    readonly property bool ready: tab.state.phase.name === "stopped" && tab.preamble.controller.error !== ""

    ModelsTab {
        id: tab
        anchors.fill: parent
        state: shotSupport.newModel(shotSupport.closedPort())
        Component.onCompleted: {
            shotSupport.refresh(state)
            shotSupport.refresh(state)
        }
    }
    // Keeps frames coming (so the shot waits) until the status and the preamble have loaded.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: !root.ready
    }
}
