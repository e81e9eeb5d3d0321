import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// The secondary button: semibold label in its own case, white (tinted red with `danger`), radius 8 with a faint
// ink (or red) border; pressed at 0.72 opacity (0.12 s, ease-out). `size` is "regular", "large" or "small".
T.Button {
    id: control

    property bool danger: false
    property string size: "regular"
    property string symbol
    property alias labelSpacing: label.spacing

    readonly property var metrics: ({
            "regular": { "label": 12.5, "h": 14, "v": 7 },
            "large": { "label": 13.5, "h": 18, "v": 9 },
            "small": { "label": 11.5, "h": 10, "v": 5 }
        })[size] || ({ "label": 12.5, "h": 14, "v": 7 })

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

    opacity: !enabled ? 0.5 : down ? 0.72 : 1
    Behavior on opacity { NumberAnimation { duration: 120; easing.type: Easing.OutQuad } }

    contentItem: ButtonLabel {
        id: label
        objectName: "buttonLabel"
        text: control.text
        symbol: control.symbol
        font: TypeScale.font(control.metrics.label, Font.DemiBold)
        color: control.danger ? Palette.danger : Palette.ink
    }

    background: BVShape {
        objectName: "buttonBackground"
        radius: 8
        color: Palette.surface
        overlays: control.danger ? [dangerTint] : []
        borderColor: control.danger ? Palette.withOpacity(Palette.danger, 0.32) : Palette.withOpacity(Palette.ink, 0.18)
        borderWidth: 1

        BVGradient {
            id: dangerTint
            colors: [Palette.withOpacity(Palette.danger, 0.06), Palette.withOpacity(Palette.danger, 0.06)]
        }
    }
}
