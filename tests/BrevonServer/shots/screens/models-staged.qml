import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Models tab with a staged update from the app that needs a restart, one earlier model in the history.
Item {
    id: root
    width: 820
    height: 1100

    readonly property bool ready: tab.controller.hasStatus && tab.preamble.controller.loaded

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
        state: shotSupport.newModel(tabSupport.startStatusReplay({ model: { running: root.running, restartRequired: true, pinState: {
               stagedUpdate: root.snapshot("brevon-p6-4567cdef", "4567cdef", "2026-02-03T14:20:00.000Z", "1.7.0"),
               previous: [root.snapshot("brevon-p5-89ab0123", "89ab0123", "2025-12-01T08:00:00.000Z")] } },
           stages: { adapterApplied: false, softPromptApplied: true, steeringApplied: false, systemPromptApplied: false } }))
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
