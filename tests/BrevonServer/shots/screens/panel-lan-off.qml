import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The tray panel: a running daemon without LAN.
Item {
    id: root
    width: 320
    height: panel.height

    readonly property QtObject model: shotSupport.newModel(tabSupport.startStatusReplay({ uptimeSeconds: 11580, concurrency: { maxConcurrency: 4, maxQueueDepth: 16, inFlight: 1, queued: 0, totalCompleted: 42, totalRejected: 0 } }))

    Component.onCompleted: {
        shotSupport.refresh(model)
        shotSupport.refresh(model)
    }

    MenuBarMenu {
        id: panel
        state: root.model
    }
    // Keeps frames coming (so the shot waits) until the polls have given a phase.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: ["unknown", "probing"].indexOf(root.model.phase.name) >= 0
    }
}
