import BrevonServer.Theme
import QtQuick

// The body of steps 2 to 4: a column padded 32 at the top and 36 at the sides, 14 between its items.
Item {
    id: root

    default property alias content: column.data

    width: parent ? parent.width : implicitWidth
    implicitHeight: column.implicitHeight + 32

    Column {
        id: column
        x: 36
        y: 32
        width: root.width - 72
        spacing: 14
    }
}
