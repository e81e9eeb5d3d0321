import BrevonServer.Theme
import QtQuick

// An endpoint URL box: the upper-case caption, the selectable URL on one line (shortened in the middle) and,
// unless `muted`, a copy button; padding 12 / 9 on a faint ink wash, radius 8 with a hairline border, dashed
// 4 on 3 off with `dashed`. A muted box shows its URL in inkSecondary and is drawn at 0.85 opacity.
BVShape {
    id: root

    property string label
    property string url
    property bool dashed: false
    property bool muted: false

    width: parent ? parent.width : implicitWidth
    implicitWidth: 24 + caption.implicitWidth + 10 + 240 + (copyButton.visible ? 10 + copyButton.width : 0)
    implicitHeight: Math.max(caption.height, urlText.height, copyButton.visible ? copyButton.height : 0) + 18
    opacity: muted ? 0.85 : 1
    radius: 8
    color: Palette.withOpacity(Palette.ink, 0.035)
    borderColor: Palette.hairline
    borderWidth: 1
    dashPattern: dashed ? [4, 3] : []

    Text {
        id: caption
        objectName: "endpointLabel"
        x: 12
        anchors.verticalCenter: parent.verticalCenter
        text: root.label.toUpperCase()
        font: TypeScale.font(10, Font.DemiBold, true, 1.7)
        color: Palette.inkSecondary
        textFormat: Text.PlainText
    }

    TextEdit {
        id: urlText
        objectName: "endpointURL"
        x: caption.x + caption.width + 10
        anchors.verticalCenter: parent.verticalCenter
        width: Math.max(1, root.width - x - 12 - (copyButton.visible ? copyButton.width + 10 : 0))
        text: TextFit.middleElided(root.url, font, width, 1)
        font: TypeScale.monoInput
        color: root.muted ? Palette.inkSecondary : Palette.ink
        selectionColor: Palette.withOpacity(Palette.tealLight, 0.45)
        selectedTextColor: Palette.ink
        wrapMode: TextEdit.WrapAtWordBoundaryOrAnywhere
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
    }

    CopyButton {
        id: copyButton
        objectName: "endpointCopy"
        visible: !root.muted
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        value: root.url
    }
}
