import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// The single-line input: 13-point text (12.5 medium monospaced with `monospaced`) in ink, padding 10 / 7, white
// with a faint ink border, radius 7. No other look when focused or invalid.
T.TextField {
    id: control

    property bool monospaced: false

    implicitWidth: Math.max(160, contentWidth, placeholder.implicitWidth) + leftPadding + rightPadding
    implicitHeight: Math.max(contentHeight, placeholder.implicitHeight) + topPadding + bottomPadding
    leftPadding: 10
    rightPadding: 10
    topPadding: 7
    bottomPadding: 7
    font: monospaced ? TypeScale.monoInput : TypeScale.controlText
    color: Palette.ink
    selectionColor: Palette.withOpacity(Palette.tealLight, 0.45)
    selectedTextColor: Palette.ink
    placeholderTextColor: Palette.withOpacity(Palette.inkSecondary, 0.6)
    verticalAlignment: TextInput.AlignVCenter
    selectByMouse: true

    Text {
        id: placeholder
        objectName: "fieldPlaceholder"
        x: control.leftPadding
        y: control.topPadding
        width: control.width - control.leftPadding - control.rightPadding
        height: control.height - control.topPadding - control.bottomPadding
        text: control.placeholderText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        visible: !control.length && !control.preeditText
    }

    background: BVShape {
        objectName: "fieldBackground"
        radius: 7
        color: Palette.surface
        borderColor: Palette.withOpacity(Palette.ink, 0.18)
        borderWidth: 1
    }
}
