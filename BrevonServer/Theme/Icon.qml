import BrevonServer.Theme
import QtQuick

// A symbol by its name, drawn from the icon font through the one table of names (Icons). `size` is the font
// size a screen gives the symbol; the glyph's square is a little larger, as symbols stand taller than letters.
Text {
    id: root

    property string name
    property real size: 12

    text: name === "" ? "" : Icons.glyph(name)
    font.family: Icons.family
    font.pixelSize: Math.max(1, Math.round(size * 1.2))
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    textFormat: Text.PlainText
}
