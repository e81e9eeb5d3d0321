import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The API keys tab over a real daemon without keys, after one poll.
RootView {
    id: root
    width: 1040
    height: 760
    state: shotSupport.newModel(shotSupport.startDaemon())
    Component.onCompleted: {
        view.selection = 1
        shotSupport.refresh(state)
    }

    // Keeps frames coming (so the shot waits) until the poll has published.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.state.phase.name !== "running"
    }
}
