import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The admin password step after a save the keyring refused.
FirstRunWizardView {
    id: root
    width: 1040
    height: 800
    state: shotSupport.newRefusingKeyringModel(shotSupport.closedPort())
    Component.onCompleted: {
        controller.advance()
        controller.advance()
    }
    readonly property bool ready: stepView !== null && stepView.controller !== undefined
                                  && stepView.controller.secret !== ""
    onReadyChanged: if (ready) stepView.controller.save()

    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.stepView === null || root.stepView.controller === undefined
                 || root.stepView.controller.errorMessage === ""
    }
}
