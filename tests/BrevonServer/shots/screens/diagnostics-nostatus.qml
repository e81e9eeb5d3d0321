import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The Diagnostics tab with no daemon answering: the state directory reads "?".
DiagnosticsTab {
    width: 820
    height: 1000
    state: shotSupport.newModel(shotSupport.closedPort())
}
