import BrevonServer.Theme
import QtQuick

// A field's caption: upper-case 9.5-point semibold monospaced text, tracking 2, inkSecondary.
Text {
    font: TypeScale.fieldCaption
    color: Palette.inkSecondary
    textFormat: Text.PlainText
}
