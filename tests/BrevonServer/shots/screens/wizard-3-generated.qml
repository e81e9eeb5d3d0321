import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The admin password step with a generated password, copied.
FirstRunWizardView {
    id: root
    width: 1040
    height: 760
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    Component.onCompleted: {
        controller.advance()
        controller.advance()
    }
    readonly property bool ready: stepView !== null && stepView.controller !== undefined
                                  && stepView.controller.secret !== ""
    onReadyChanged: if (ready) stepView.controller.copySecret()

    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: !root.ready
    }
}
