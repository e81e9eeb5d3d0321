import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Models tab with three earlier models, after a rollback the daemon accepted (the success banner).
Item {
    id: root
    width: 820
    height: 1100

    property bool rolledBack: false
    readonly property bool ready: tab.controller.hasStatus && tab.preamble.controller.loaded && tab.controller.statusMessage !== ""

    readonly property var running: ({
        id: "brevon", aliases: ["brevon-p5-0123abcd"], productionAlias: "brevon-p5-0123abcd",
        modelSha256: "0123abcd".repeat(8), manifestPipelineVersion: 5,
        stagedBundlePath: "/var/lib/brevon-server/Models/0123abcd", importedAt: "2026-01-12T09:41:07.000Z",
        sourceAppVersion: "1.6.0"
    })
    function snapshot(alias, sha, importedAt, version) {
        const entry = {
            id: alias, alias: alias, modelSha256: sha.repeat(8), manifestPipelineVersion: 5,
            sourceBundlePath: "/opt/BrevonAI/Contents/Resources", stagedBundlePath: "/var/lib/brevon-server/Models/" + sha,
            importedAt: importedAt, checksums: {}
        }
        if (version) entry.sourceAppVersion = version
        return entry
    }

    ModelsTab {
        id: tab
        anchors.fill: parent
        state: shotSupport.newModel(tabSupport.startStatusReplay({ model: { running: root.running, pinState: { previous: [
               root.snapshot("brevon-p5-89ab0123", "89ab0123", "2025-12-01T08:00:00.000Z"),
               root.snapshot("brevon-p4-cdef4567", "cdef4567", "2025-10-15T08:00:00.000Z"),
               root.snapshot("brevon-p3-01234567", "01234567", "2025-09-01T08:00:00.000Z")] } } },
           [{ status: 200 }]))
        Component.onCompleted: shotSupport.refresh(state)
    }
    Connections {
        target: tab.controller
        // Once, when the first status shows (the refresh after the rollback publishes again).
        function onDisplayChanged() {
            if (!tab.controller.hasStatus || root.rolledBack) return
            root.rolledBack = true
            tab.controller.rollback()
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
