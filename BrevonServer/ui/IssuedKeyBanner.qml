import BrevonServer.Theme
import QtQuick

// The one-time display of a new key: the warning line, the key's label and its full token (cut in the middle
// on screen) with Copy, which puts the whole token on the clipboard as a secret.
BVShape {
    id: root

    required property string label
    required property string token

    objectName: "issuedKeyBanner"
    width: parent ? parent.width : implicitWidth
    implicitWidth: column.implicitWidth + 36
    implicitHeight: column.implicitHeight + 16 + 18
    radius: 12
    gradient: Palette.tintGradient
    barHeight: 2
    barGradient: Palette.stripeGradient
    borderColor: Palette.withOpacity(Palette.tealLight, 0.4)
    borderWidth: 1.5

    function copyToken() {
        Clipboard.copySecret(token)
    }

    Column {
        id: column
        x: 18
        y: 16
        width: root.width - 36
        spacing: 10

        Row {
            objectName: "bannerWarning"
            spacing: 6
            Icon {
                name: "exclamationmark.triangle.fill"
                size: 11
                font.bold: true
                color: Qt.rgba(0.776, 0.22, 0.259, 1)
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                text: "SAVE THIS KEY NOW \u00B7 IT WILL NOT BE SHOWN AGAIN"
                font: TypeScale.font(10, Font.Bold, true, 1.7)
                color: Qt.rgba(0.776, 0.22, 0.259, 1)
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            objectName: "bannerLabel"
            width: parent.width
            text: root.label
            font: TypeScale.font(13, Font.DemiBold)
            color: Palette.ink
            elide: Text.ElideRight
            textFormat: Text.PlainText
        }
        BVShape {
            objectName: "tokenBox"
            width: parent.width
            height: Math.max(tokenText.implicitHeight, copyButton.implicitHeight) + 20
            radius: 7
            color: Palette.withOpacity(Palette.ink, 0.05)

            TextEdit {
                id: tokenText
                objectName: "bannerToken"
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(1, parent.width - x - 10 - copyButton.width - 8)
                text: TextFit.middleElided(root.token, font, width, 1)
                font: TypeScale.font(12.5, Font.Medium, true)
                color: Palette.ink
                selectionColor: Palette.withOpacity(Palette.tealLight, 0.45)
                selectedTextColor: Palette.ink
                wrapMode: TextEdit.NoWrap
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
            }
            HalcyraButtonStyle {
                id: copyButton
                objectName: "copyTokenButton"
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                size: "small"
                symbol: "doc.on.doc"
                text: "Copy"
                onClicked: root.copyToken()
            }
        }
    }
}
