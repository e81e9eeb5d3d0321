import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Status tab with a running model (a real daemon's status with the model added), details open.
RootView {
    id: root
    width: 1040
    height: 1000
    state: shotSupport.newModel(shotSupport.startStatusReplay({
        id: "brevon", aliases: ["brevon-p5-0123abcd"], productionAlias: "brevon-p5-0123abcd",
        modelSha256: "0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd",
        manifestPipelineVersion: 5, stagedBundlePath: "/nonexistent/staged",
        importedAt: "2026-01-01T00:00:00.000Z"
    }))
    Component.onCompleted: {
        shotSupport.refresh(state)
    }

    // The technical details open once the tab has its status.
    Binding {
        target: root.view && root.view.tabView ? root.view.tabView.controller : null
        property: "showTechnical"
        value: true
        when: root.state.phase.name === "running"
    }
    // Keeps frames coming (so the shot waits) until the poll has published.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.state.phase.name !== "running"
    }
}
