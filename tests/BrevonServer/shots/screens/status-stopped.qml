import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Status tab with no daemon answering, after two polls: stopped, no endpoints, tiles or details.
RootView {
    id: root
    width: 1040
    height: 1000
    state: shotSupport.newModel(shotSupport.closedPort())
    Component.onCompleted: {
        shotSupport.refresh(state)
        shotSupport.refresh(state)
    }

    // Keeps frames coming (so the shot waits) until the poll has published.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.state.phase.name !== "stopped"
    }
}
