import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The set-up and start step when the daemon already runs: "Server is running" and "Continue →".
FirstRunWizardView {
    width: 1040
    height: 760
    state: shotSupport.newModelWithDaemon(shotSupport.closedPort(), "exec sleep 120")
    Component.onCompleted: {
        shotSupport.launchDaemon(state)
        for (let i = 0; i < 3; ++i) controller.advance()
    }
}
