import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// A selectable option card: upper-case label (teal while `isOn`), title and description; padding 12 on top and
// 14 on the other sides, radius 10. The whole card, padding included, is one plain button whose activation
// emits `tap`. Selection is the caller's: the card only shows `isOn`.
T.AbstractButton {
    id: root

    property string label
    property string title
    property string description
    property bool isOn: false

    signal tap()

    width: parent ? parent.width : implicitWidth
    implicitWidth: frame.implicitWidth
    implicitHeight: frame.implicitHeight
    padding: 0
    focusPolicy: Qt.StrongFocus
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    onClicked: tap()

    background: null
    contentItem: CardFrame {
        id: frame
        fill: root.isOn ? Palette.withOpacity(Palette.tealLight, 0.06) : Palette.surface
        borderColor: root.isOn ? Palette.tealLight : Palette.hairline
        borderWidth: root.isOn ? 1.5 : 1
        firstLine: Text {
            objectName: "modeLabel"
            text: root.label.toUpperCase()
            font: TypeScale.font(9.5, Font.DemiBold, true, 1.8)
            color: root.isOn ? Palette.teal : Palette.inkSecondary
            textFormat: Text.PlainText
        }
        title: root.title
        body: root.description
        objectName: "modeFrame"
    }
}
