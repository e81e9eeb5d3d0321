import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T

// The borderless copy button of rows and endpoint boxes: puts `value` on the clipboard, replacing what was
// there, with the password-manager hint when `secret` is set. No other feedback.
T.Button {
    id: root

    property string value
    property bool secret: false

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 2
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    baselineOffset: topPadding + (contentItem ? contentItem.baselineOffset : 0)

    contentItem: Icon {
        name: "doc.on.doc"
        size: 11
        color: Palette.inkSecondary
    }
    background: null

    ToolTip.text: "Copy"
    ToolTip.visible: hovered
    ToolTip.delay: 600

    onClicked: secret ? Clipboard.copySecret(value) : Clipboard.copy(value)
}
