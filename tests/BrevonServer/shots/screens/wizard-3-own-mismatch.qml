import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The admin password step with the own-password section open and a confirmation that differs.
FirstRunWizardView {
    id: root
    width: 1040
    height: 900
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    Component.onCompleted: {
        controller.advance()
        controller.advance()
        stepView.controller.showCustom = true
        stepView.controller.customSecret = "correct horse battery"
        stepView.controller.customConfirm = "correct horse"
    }
}
