import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The API keys tab with a list: an inference key that has been used, a read-only key, and a revoked key.
RootView {
    id: root

    readonly property int port: shotSupport.startDaemon()

    width: 1040
    height: 820
    state: shotSupport.newModel(port)
    Component.onCompleted: {
        const make = (label, scopes) => JSON.parse(shotSupport.call(port, "POST", "/admin/keys",
                                                                    JSON.stringify({ label: label, scopes: scopes })).body)
        const build = make("Build server \u2014 nightly evals", ["inference"])
        make("Metrics exporter", ["readonly"])
        const old = make("Old laptop", ["inference"])
        shotSupport.call(port, "GET", "/v1/models", "", build.key)
        shotSupport.call(port, "POST", "/admin/keys/" + old.record.id + "/revoke", "{}")
        view.selection = 1
        shotSupport.refresh(state)
    }

    // Keeps frames coming (so the shot waits) until the poll has published the keys.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.state.keys.length !== 3
    }
}
