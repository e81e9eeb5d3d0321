import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// The switch: a 38 × 22 capsule (action gradient when on, inkSecondary at 0.3 when off) with an 18-point white
// knob 2 from its ends. Every change of `checked`, by a click or by the caller, slides the knob and fades the
// fill over 0.18 s (ease-in-out). The control's text is never drawn.
T.Switch {
    id: control

    implicitWidth: 38
    implicitHeight: 22
    padding: 0
    spacing: 0
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: toggle()
    Keys.onEnterPressed: toggle()

    opacity: enabled ? 1 : 0.5

    indicator: Item {
        objectName: "switchTrack"
        width: 38
        height: 22

        BVShape {
            anchors.fill: parent
            capsule: true
            color: Palette.withOpacity(Palette.inkSecondary, 0.3)
        }
        BVShape {
            objectName: "switchOnFill"
            anchors.fill: parent
            capsule: true
            gradient: Palette.actionGradient
            opacity: control.checked ? 1 : 0
            Behavior on opacity { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
        }
        BVShape {
            objectName: "switchKnob"
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: 18
            height: 18
            capsule: true
            color: "white"
            shadowColor: Qt.rgba(0, 0, 0, 0.18)
            shadowBlur: 1.5
            shadowOffsetY: 1
            Behavior on x { NumberAnimation { duration: 180; easing.type: Easing.InOutQuad } }
        }
    }
    contentItem: null
    background: null
}
