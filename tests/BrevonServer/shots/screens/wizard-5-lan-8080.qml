import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The finishing step with LAN on and port 8080 in the reported status, and the first key issued.
FirstRunWizardView {
    id: root
    width: 1040
    height: 900
    state: shotSupport.newModel(shotSupport.startLanReplay(8080), false)
    Component.onCompleted: {
        shotSupport.refresh(state)
        for (let i = 0; i < 4; ++i) controller.advance()
    }

    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.stepView === null || root.stepView.controller === undefined
                 || !root.stepView.controller.hasKey || root.stepView.controller.creating
    }
}
