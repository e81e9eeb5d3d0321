import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The API keys tab right after a key was made through its form: the one-time banner over the new list.
RootView {
    id: root

    readonly property var tab: view ? view.tabView : null

    width: 1040
    height: 900
    state: shotSupport.newModel(shotSupport.startDaemon())
    Component.onCompleted: {
        view.selection = 1
        tab.controller.newLabel = "Chat client \u2014 Tamsin laptop"
        tab.controller.createKey()
    }

    // Keeps frames coming (so the shot waits) until the key is shown and listed.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: !root.tab || !root.tab.controller.bannerVisible || root.state.keys.length === 0
    }
}
