import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Updates tab over a real daemon with a signed feed on 127.0.0.1: the release downloaded and verified, its package staged.
Item {
    id: root
    width: 820
    height: 1000

    readonly property int port: tabSupport.startUpdateFeed()
    property bool started: false
    property bool done: false

    Component.onCompleted: tabSupport.offerRelease(port, "1.1.0", -1, "Faster prompt processing on long contexts.")

    UpdatesTab {
        id: tab
        anchors.fill: parent
        state: shotSupport.newModel(root.port)
    }
    Connections {
        target: tab.controller
        function onLoadedChanged() {
            // Once: each check changes the status again.
            if (!tab.controller.loaded || root.started) return
            root.started = true
            tab.controller.checkNow()
        }
        function onBusyChanged() {
            if (!root.started || tab.controller.isChecking || tab.controller.isDownloading) return
            if ("staged" === "staged" && !tab.controller.packageStaged) {
                tab.controller.downloadAndVerify()
                return
            }
            root.done = true
        }
    }
    // Keeps frames coming (so the shot waits) until the actions have ended.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: !root.done
    }
}
