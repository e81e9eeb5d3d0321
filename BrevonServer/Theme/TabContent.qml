import BrevonServer.Theme
import QtQuick
import QtQuick.Controls.Basic

// A tab's page: the page colour, a scrolling column (spacing 14, padding 24 / 32 / 36 / 32, at most 760 wide
// including the padding, at the leading edge) and the 2-high stripe along the top, which stays while the
// content scrolls. Children are the column's content (a TabHeader and cards).
Item {
    id: root

    default property alias content: column.data
    readonly property alias flickable: flickable

    Rectangle {
        anchors.fill: parent
        color: Palette.page
    }

    Flickable {
        id: flickable
        objectName: "tabScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 24 + 36
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        ScrollBar.vertical: ScrollBar {
            policy: flickable.contentHeight > flickable.height ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
        }

        Column {
            id: column
            objectName: "tabColumn"
            x: 32
            y: 24
            width: Math.max(0, Math.min(760, root.width) - 64)
            spacing: 14
        }
    }

    BVShape {
        objectName: "tabStripe"
        anchors.top: parent.top
        width: parent.width
        height: 2
        gradient: Palette.stripeGradient
    }
}
