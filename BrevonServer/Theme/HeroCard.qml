import BrevonServer.Theme
import QtQuick

// The emphasised card: padding 22, white under a teal wash from the top-leading corner and a blush wash to the
// bottom-trailing one, the stripe along its top (following the rounded corners), radius 14, hairline border.
BVShape {
    id: root

    default property alias content: column.data

    width: parent ? parent.width : implicitWidth
    implicitWidth: column.implicitWidth + 44
    implicitHeight: column.implicitHeight + 44
    radius: 14
    color: Palette.surface
    overlays: [
        BVGradient {
            colors: [Palette.withOpacity(Palette.tealLight, 0.14), Palette.withOpacity(Palette.tealLight, 0)]
            start: Qt.point(0, 0)
            end: Qt.point(0.5, 0.5)
        },
        BVGradient {
            colors: [Palette.withOpacity(Palette.blush, 0), Palette.withOpacity(Palette.blush, 0.14)]
            start: Qt.point(0.5, 0.5)
            end: Qt.point(1, 1)
        }
    ]
    barHeight: 2
    barGradient: Palette.stripeGradient
    borderWidth: 1
    borderColor: Palette.hairline

    Column {
        id: column
        x: 22
        y: 22
        width: root.width - 44
        spacing: 0
    }
}
