import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The main window before the first poll: phase unknown, no status.
RootView {
    width: 1040
    height: 680
    state: shotSupport.newModel(shotSupport.closedPort())
}
