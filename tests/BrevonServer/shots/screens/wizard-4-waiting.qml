import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The set-up and start step waiting past the first probes for a daemon that runs but does not listen yet.
FirstRunWizardView {
    id: root
    width: 1040
    height: 760
    state: shotSupport.newModelWithDaemon(shotSupport.closedPort(), "exec sleep 120")
    spinnersRun: !waiting
    Component.onCompleted: {
        for (let i = 0; i < 3; ++i) controller.advance()
        stepView.controller.startServer()
    }
    readonly property bool waiting: stepView !== null && stepView.controller !== undefined
                                    && stepView.controller.waitingText !== ""
}
