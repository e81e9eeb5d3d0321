import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The main window with a running model whose alias is too long for the sidebar: cut in the middle.
RootView {
    id: root
    width: 1040
    height: 680
    state: shotSupport.newModel(shotSupport.startStatusReplay({
        id: "brevon", aliases: ["brevon-production-acme-legal-contracts-2026-q1-finetune-v12"],
        productionAlias: "brevon-production-acme-legal-contracts-2026-q1-finetune-v12",
        modelSha256: "0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd",
        manifestPipelineVersion: 5, stagedBundlePath: "/nonexistent/staged",
        importedAt: "2026-01-01T00:00:00.000Z"
    }))
    Component.onCompleted: shotSupport.refresh(state)

    // Keeps frames coming (so the shot waits) until the poll has published.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.state.phase.name !== "running"
    }
}
