import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The finishing step while the first key's request is in flight.
FirstRunWizardView {
    width: 1040
    height: 760
    state: shotSupport.newModel(shotSupport.silentPort(), false)
    spinnersRun: false
    Component.onCompleted: {
        for (let i = 0; i < 4; ++i) controller.advance()
    }
}
