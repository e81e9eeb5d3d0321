import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The tray panel: LAN on, a model running and an update offered.
Item {
    id: root
    width: 320
    height: panel.height

    readonly property QtObject model: shotSupport.newModel(tabSupport.startStatusReplay({ uptimeSeconds: 93720, bind: { lanEnabled: true, bindHost: "0.0.0.0" }, model: { running: { id: "brevon", aliases: ["brevon-p5-0123abcd"], productionAlias: "brevon-p5-0123abcd", modelSha256: "0123abcd", manifestPipelineVersion: 5, stagedBundlePath: "/x", importedAt: "2026-01-01T00:00:00Z" } }, updater: { enabled: true, channel: "stable", current: "0.5.0", availableUpdate: { version: "0.6.0", publishedAt: "2026-01-31T09:05:00Z", pkgURL: "https://127.0.0.1/p.deb", pkgSha256: "00", signature: "s" } } }))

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
