import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// One sidebar row: the tab's icon and title; the active look (6 % ink wash and the stripe bar) wins over
// the hover wash.
T.AbstractButton {
    id: root

    property string title
    property string symbolName
    property bool isActive: false
    readonly property bool isHovered: hovered
    readonly property string look: isActive ? "active" : (isHovered ? "hover" : "plain")

    signal tap

    hoverEnabled: true
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    onClicked: tap()

    background: Item {
        BVShape {
            objectName: "rowWash"
            anchors.fill: parent
            radius: 6
            visible: root.look !== "plain"
            color: Palette.withOpacity(Palette.ink, root.isActive ? 0.06 : 0.04)
        }
        BVShape {
            objectName: "activeBar"
            visible: root.isActive
            x: 0
            y: 4
            width: 2.5
            height: parent.height - 8
            capsule: true
            gradient: Palette.stripeGradient
        }
    }

    contentItem: Item {
        Row {
            id: row
            x: 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 9
            Item {
                width: 16
                height: glyph.implicitHeight
                anchors.verticalCenter: parent.verticalCenter
                Icon {
                    id: glyph
                    anchors.centerIn: parent
                    name: root.symbolName
                    size: 12
                    color: root.isActive ? Palette.teal : Palette.inkSecondary
                }
            }
            Text {
                objectName: "rowTitle"
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                font: TypeScale.font(13, root.isActive ? Font.DemiBold : Font.Normal)
                color: Palette.ink
            }
        }
    }
}
