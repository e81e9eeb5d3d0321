import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The set-up and start step on a fresh install: this computer only, port 11434, start at login off.
FirstRunWizardView {
    width: 1040
    height: 760
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    Component.onCompleted: {
        for (let i = 0; i < 3; ++i) controller.advance()
    }
}
