import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Logs tab over a real daemon whose logging mode is "privacy" (retention 30 days).
Item {
    id: root
    width: 820
    height: 980

    readonly property QtObject model: shotSupport.newModel(shotSupport.startDaemon())
    property bool ready: false

    Component.onCompleted: {
        tabSupport.adminCall(model, "PUT", "/admin/settings/logging", JSON.stringify({
            mode: "privacy", retentionDays: 30, includePromptContentsInDiagnostics: false }))
        ready = true
    }

    Loader {
        anchors.fill: parent
        active: root.ready
        sourceComponent: LogsTab {
            state: root.model
        }
    }
}
