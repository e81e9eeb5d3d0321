import BrevonServer.Theme
import QtQuick

// A tab's outcome line: the success message in ok green or the error in danger red, 12 points, wrapped;
// hidden while its text is empty.
Text {
    property bool isError: false

    width: parent ? parent.width : implicitWidth
    visible: text !== ""
    font: TypeScale.font(12, Font.Normal)
    color: isError ? Palette.danger : Palette.ok
    wrapMode: Text.Wrap
    textFormat: Text.PlainText
}
