import BrevonServer.Theme
import QtQuick

// A small capsule of a colour family (`kind`: "ok", "warn", "bad", "muted", "brand", "info") with an optional
// dot. `mono` shows the label upper-cased in the 10-point monospaced font; otherwise it is shown as given at
// 11.5 semibold. Only brand pills have a visible border.
BVShape {
    id: root

    property string label
    property string kind: "muted"
    property bool withDot: false
    property bool mono: false

    readonly property color foreground: Palette.pillForeground(kind)

    implicitWidth: row.implicitWidth + 18
    implicitHeight: row.implicitHeight + 8
    baselineOffset: row.y + pillText.y + pillText.baselineOffset
    capsule: true
    color: Palette.pillFill(kind)
    borderWidth: kind === "brand" ? 1 : 0
    borderColor: kind === "brand" ? Palette.withOpacity(Palette.tealLight, 0.35) : "transparent"

    Row {
        id: row
        x: 9
        y: 4
        spacing: 5

        BVShape {
            objectName: "pillDot"
            visible: root.withDot
            width: 6
            height: 6
            capsule: true
            color: root.foreground
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: pillText
            objectName: "pillText"
            text: root.mono ? root.label.toUpperCase() : root.label
            font: root.mono ? TypeScale.font(10, Font.Medium, true, 1.4) : TypeScale.font(11.5, Font.DemiBold, false, 0.2)
            color: root.foreground
            textFormat: Text.PlainText
            anchors.verticalCenter: parent.verticalCenter
        }
    }
}
