import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Diagnostics tab over a real daemon after a support bundle was made: the daemon's message in green.
Item {
    id: root
    width: 820
    height: 1000

    readonly property QtObject model: shotSupport.newModel(shotSupport.startDaemon())

    DiagnosticsTab {
        id: tab
        anchors.fill: parent
        state: root.model
        Component.onCompleted: {
            shotSupport.refresh(root.model)
            controller.generateBundle()
        }
    }
    // Keeps frames coming (so the shot waits) until the bundle's message and the status are there.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: tab.controller.statusMessage === "" || root.model.status === undefined
    }
}
