import BrevonServer.Theme
import QtQuick

// The brand mark: a brand-gradient tile of `size` × `size` with a white "B". Its shadows fall outside the
// square; the item itself is exactly the square.
Item {
    id: root

    property real size: 28
    readonly property real cornerRadius: size * 0.25
    readonly property real letterSize: size * 0.58

    implicitWidth: size
    implicitHeight: size

    BVShape {
        objectName: "markTile"
        anchors.fill: parent
        radius: root.cornerRadius
        gradient: Palette.brandGradient
        borderColor: Qt.rgba(1, 1, 1, 0.5)
        borderWidth: 1
        shadowColor: Palette.withOpacity(Palette.tealLight, 0.3)
        shadowBlur: 4
        shadowOffsetY: 2
    }

    BVGradientText {
        objectName: "markLetter"
        anchors.centerIn: parent
        width: implicitWidth
        height: implicitHeight
        text: "B"
        font: TypeScale.font(root.letterSize, Font.ExtraBold)
        color: "white"
        shadowColor: Qt.rgba(0, 0, 0, 0.1)
        shadowBlur: 1
        shadowOffsetY: 1
    }
}
