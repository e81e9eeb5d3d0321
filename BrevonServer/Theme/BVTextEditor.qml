import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// The multi-line input over the caller's text: padding 8, white with a faint ink border, radius 7, never
// shorter than `minHeight`; it grows with its text, and when its height is limited the text scrolls inside.
Item {
    id: root

    property alias text: area.text
    property real minHeight: 80
    property bool monospaced: false
    readonly property alias textArea: area

    implicitWidth: 240
    implicitHeight: Math.max(minHeight, area.contentHeight + area.topPadding + area.bottomPadding)

    BVShape {
        objectName: "editorBackground"
        anchors.fill: parent
        radius: 7
        color: Palette.surface
        borderColor: Palette.withOpacity(Palette.ink, 0.18)
        borderWidth: 1
    }

    Flickable {
        id: flickable
        anchors.fill: parent
        clip: true
        contentWidth: width
        contentHeight: area.contentHeight + area.topPadding + area.bottomPadding
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        T.TextArea.flickable: T.TextArea {
            id: area
            objectName: "editorArea"
            padding: 8
            font: root.monospaced ? TypeScale.monoInput : TypeScale.controlText
            color: Palette.ink
            selectionColor: Palette.withOpacity(Palette.tealLight, 0.45)
            selectedTextColor: Palette.ink
            wrapMode: TextEdit.Wrap
            selectByMouse: true
            background: null
        }
    }
}
