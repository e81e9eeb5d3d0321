import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The wizard's welcome step on a fresh install.
FirstRunWizardView {
    width: 1040
    height: 720
    state: shotSupport.newModel(shotSupport.closedPort(), false)
}
