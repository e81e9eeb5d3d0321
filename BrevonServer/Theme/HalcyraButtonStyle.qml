import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// The primary button: upper-case heavy label in tealDeep on the action gradient with a gloss, radius 8, a
// white border and a teal glow; pressed at 0.88 opacity and 0.98 scale (0.12 s, ease-out). `size` is
// "regular", "large" or "small"; `symbol` an optional symbol before the text.
T.Button {
    id: control

    property string size: "regular"
    property string symbol
    property alias labelSpacing: label.spacing

    readonly property var metrics: ({
            "regular": { "label": 12, "h": 16, "v": 9 },
            "large": { "label": 13.5, "h": 22, "v": 12 },
            "small": { "label": 11, "h": 12, "v": 6 }
        })[size] || ({ "label": 12, "h": 16, "v": 9 })

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    leftPadding: metrics.h
    rightPadding: metrics.h
    topPadding: metrics.v
    bottomPadding: metrics.v
    focusPolicy: Qt.StrongFocus
    baselineOffset: topPadding + contentItem.baselineOffset
    // Space presses the button (the template's own keys); Return activates it too.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    opacity: !enabled ? 0.5 : down ? 0.88 : 1
    scale: down ? 0.98 : 1
    Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }
    Behavior on scale { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    contentItem: ButtonLabel {
        id: label
        objectName: "buttonLabel"
        text: control.text.toUpperCase()
        symbol: control.symbol
        font: TypeScale.font(control.metrics.label, Font.ExtraBold, false, 0.5)
        color: Palette.tealDeep
    }

    background: BVShape {
        objectName: "buttonBackground"
        radius: 8
        gradient: Palette.actionGradient
        overlays: [
            BVGradient {
                colors: [Qt.rgba(1, 1, 1, 0.45), Qt.rgba(1, 1, 1, 0)]
                start: Qt.point(0.5, 0)
                end: Qt.point(0.5, 0.5)
            }
        ]
        borderColor: Qt.rgba(1, 1, 1, 0.55)
        borderWidth: 1
        shadowColor: Palette.withOpacity(Palette.tealLight, 0.28)
        shadowBlur: 6
        shadowOffsetY: 4
    }
}
