import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// A row of the wizard's step rail: the 22-point badge (number on the brand gradient when active, a white
// checkmark on green when done, the number on white with a faint ring when upcoming) and the step's title.
// The whole row is one plain button.
T.AbstractButton {
    id: root

    property int number
    property string title
    property string rowState: "upcoming"

    implicitHeight: 6 + 22 + 6
    padding: 0
    background: null

    contentItem: Row {
        leftPadding: 8
        rightPadding: 8
        topPadding: 6
        bottomPadding: 6
        spacing: 9

        BVShape {
            objectName: "badge"
            width: 22
            height: 22
            capsule: true
            color: root.rowState === "done" ? Palette.ok : root.rowState === "active" ? "transparent" : Palette.surface
            gradient: root.rowState === "active" ? Palette.brandGradient : null
            borderWidth: root.rowState === "upcoming" ? 1.5 : 0
            borderColor: Palette.withOpacity(Palette.ink, 0.18)

            Icon {
                objectName: "badgeCheck"
                visible: root.rowState === "done"
                anchors.centerIn: parent
                name: "checkmark"
                size: 10
                color: "white"
            }
            Text {
                objectName: "badgeNumber"
                visible: root.rowState !== "done"
                anchors.centerIn: parent
                text: String(root.number)
                font: TypeScale.font(11, Font.DemiBold, true)
                color: root.rowState === "active" ? Palette.tealDeep : Palette.inkSecondary
            }
        }
        Text {
            objectName: "rowTitle"
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            font: TypeScale.font(13, root.rowState === "active" ? Font.DemiBold : Font.Normal)
            color: root.rowState === "upcoming" ? Palette.slate : Palette.ink
        }
    }
}
