import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Models tab with a running model (a real daemon's status with the model and all stages added), details open.
Item {
    id: root
    width: 820
    height: 900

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
        state: shotSupport.newModel(tabSupport.startStatusReplay({ model: { running: root.running },
           stages: { adapterApplied: true, softPromptApplied: true, steeringApplied: true, systemPromptApplied: true } }))
        Component.onCompleted: shotSupport.refresh(state)
    }
    Binding {
        target: tab.controller
        property: "showTechnical"
        value: true
        when: tab.controller.hasStatus
    }
    // Keeps frames coming (so the shot waits) until the status and the preamble have loaded.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: !root.ready
    }
}
