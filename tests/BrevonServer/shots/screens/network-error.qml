import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Network tab after the daemon refused port 70000 (its invalid_bind_port answer in the save row).
Item {
    id: root
    width: 820
    height: 900

    property bool started: false

    NetworkTab {
        id: tab
        anchors.fill: parent
        state: shotSupport.newModel(shotSupport.startDaemon())
    }
    Connections {
        target: tab.controller
        function onLoadedChanged() {
            // Once: the changes below notify again.
            if (!tab.controller.loaded || root.started) return
            root.started = true
            tab.controller.portText = "70000"
            tab.controller.save()
        }
    }
    // Keeps frames coming (so the shot waits) until the refusal is shown.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: tab.controller.lastError === ""
    }
}
