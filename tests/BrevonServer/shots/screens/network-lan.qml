import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Network tab over a real daemon, LAN switched on (unsaved) with an mDNS name: the map's second node
// is active and names this machine and the port.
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
            tab.controller.lanEnabled = true
            tab.controller.mdnsName = "office-llm.local"
        }
    }
}
