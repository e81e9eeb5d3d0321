import BrevonServer.Theme
import QtQuick

// Stands in for the first-run wizard until it is built; its step would start at the welcome step.
Rectangle {
    required property QtObject state

    objectName: "firstRunWizard"
    readonly property string step: "welcome"
    readonly property real minimumWidth: 720
    readonly property real minimumHeight: 540
    color: Palette.page

    Text {
        anchors.centerIn: parent
        text: "Set up Brevon Halcyra"
        font: TypeScale.tabTitle
        color: Palette.ink
    }
}
