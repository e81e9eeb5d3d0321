import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Network tab over a real daemon with its defaults (loopback only), the advanced section open.
Item {
    id: root
    width: 820
    height: 1180

    property bool started: false

    NetworkTab {
        id: tab
        anchors.fill: parent
        state: shotSupport.newModel(shotSupport.startDaemon())
    }
    Connections {
        target: tab.controller
        function onLoadedChanged() {
            if (tab.controller.loaded && !root.started) {
                root.started = true
                tab.controller.corsText = "https://intranet.example"
                findChildByName(tab, "advancedDisclosure").isExpanded = true
            }
        }
    }
    function findChildByName(item, name) {
        if (item.objectName === name) return item
        for (let i = 0; i < item.children.length; ++i) {
            const found = findChildByName(item.children[i], name)
            if (found) return found
        }
        return null
    }
}
