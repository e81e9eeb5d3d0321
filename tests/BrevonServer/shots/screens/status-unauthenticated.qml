import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Status tab over a real daemon that rejects the app's password.
RootView {
    id: root
    width: 1040
    height: 1000
    state: shotSupport.newModel(shotSupport.startDaemon(), true, "not-the-daemons-password")
    Component.onCompleted: {
        shotSupport.refresh(state)
    }

    // Keeps frames coming (so the shot waits) until the poll has published.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.state.phase.name !== "unauthenticated"
    }
}
