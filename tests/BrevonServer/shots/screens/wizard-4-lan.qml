import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The set-up and start step with the whole network chosen and start at login on.
FirstRunWizardView {
    width: 1040
    height: 760
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    Component.onCompleted: {
        for (let i = 0; i < 3; ++i) controller.advance()
        stepView.controller.chooseExposure(true)
        stepView.controller.startAtLogin = true
    }
}
