import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// A checkbox: a 14-point box (the action gradient with a check mark when ticked, white with a faint ink border
// otherwise), its label (`textSize` points, ink) and an optional secondary `detail` (11, inkSecondary), 6 apart.
// Disabled at half opacity; it keeps its value while disabled.
T.CheckBox {
    id: control

    property string detail
    property real textSize: 12.5

    implicitWidth: leftPadding + implicitContentWidth
    implicitHeight: Math.max(implicitIndicatorHeight, implicitContentHeight)
    padding: 0
    spacing: 7
    leftPadding: 14 + spacing
    focusPolicy: Qt.StrongFocus
    opacity: enabled ? 1 : 0.5
    Keys.onReturnPressed: toggle()
    Keys.onEnterPressed: toggle()

    indicator: BVShape {
        objectName: "checkBoxIndicator"
        x: 0
        y: (control.height - height) / 2
        width: 14
        height: 14
        radius: 4
        color: Palette.surface
        gradient: control.checked ? Palette.actionGradient : null
        borderColor: control.checked ? "transparent" : Palette.withOpacity(Palette.ink, 0.28)
        borderWidth: 1

        Icon {
            objectName: "checkBoxMark"
            anchors.centerIn: parent
            visible: control.checked
            name: "checkmark"
            size: 9
            color: Palette.tealDeep
        }
    }
    contentItem: Row {
        spacing: 6
        Text {
            objectName: "checkBoxText"
            anchors.verticalCenter: parent.verticalCenter
            text: control.text
            font: TypeScale.font(control.textSize, Font.Normal)
            color: Palette.ink
            textFormat: Text.PlainText
        }
        Text {
            objectName: "checkBoxDetail"
            anchors.verticalCenter: parent.verticalCenter
            visible: control.detail !== ""
            text: control.detail
            font: TypeScale.font(11, Font.Normal)
            color: Palette.inkSecondary
            textFormat: Text.PlainText
        }
    }
    background: null
}
