import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic

// The indeterminate indicator a tab shows until its first answer: centred in the full width, 30 above and
// below. `started` is emitted once it is shown (the tab's load begins then).
Item {
    id: root

    signal started()

    width: parent ? parent.width : implicitWidth
    implicitHeight: indicator.implicitHeight + 60

    BusyIndicator {
        id: indicator
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        running: root.visible
    }
    Component.onCompleted: started()
}
