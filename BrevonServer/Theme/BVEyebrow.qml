import BrevonServer.Theme
import QtQuick

// The upper-case kicker above a title, with an optional accent dot (always tealLight).
Row {
    id: root

    property string text
    property bool showDot: false
    property color color: Palette.inkSecondary

    spacing: 6

    BVShape {
        objectName: "eyebrowDot"
        visible: root.showDot
        width: 5
        height: 5
        capsule: true
        color: Palette.tealLight
        anchors.verticalCenter: parent.verticalCenter
    }
    Text {
        objectName: "eyebrowText"
        text: root.text.toUpperCase()
        font: TypeScale.eyebrow
        color: root.color
        textFormat: Text.PlainText
        anchors.verticalCenter: parent.verticalCenter
    }
}
