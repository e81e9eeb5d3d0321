import BrevonServer.Theme
import QtQuick

// The sidebar, 220 wide: the brand row, "SERVER", one row per tab and, only while a model runs, the
// pinned-model block at the bottom.
Rectangle {
    id: root

    property var tabs: []
    property int selection: 0
    property string pinnedModel: ""

    signal selected(int index)

    objectName: "sidebar"
    implicitWidth: 220
    width: 220
    color: Qt.rgba(0.98, 0.984, 0.992, 1)

    Column {
        width: parent.width

        Row {
            objectName: "brandRow"
            leftPadding: 16
            rightPadding: 16
            topPadding: 14
            bottomPadding: 12
            spacing: 10
            HalcyraLogoMark {
                size: 28
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "BREVON"
                font: TypeScale.font(14, Font.Black, false, 2)
                color: Palette.ink
            }
        }
        Text {
            x: 18
            bottomPadding: 4
            text: "SERVER"
            font: TypeScale.eyebrow
            color: Palette.inkSecondary
        }
        Column {
            objectName: "tabList"
            x: 8
            width: parent.width - 16
            spacing: 1
            Repeater {
                model: root.tabs
                SidebarItem {
                    required property var modelData
                    required property int index
                    objectName: "sidebarRow" + index
                    width: parent.width
                    title: modelData.title
                    symbolName: modelData.icon
                    isActive: root.selection === index
                    onTap: root.selected(index)
                }
            }
        }
    }

    Item {
        objectName: "pinnedBlock"
        visible: root.pinnedModel !== ""
        anchors.bottom: parent.bottom
        width: parent.width
        height: pinned.implicitHeight + 26

        Rectangle {
            width: parent.width
            height: 1
            color: Palette.hairline
        }
        Column {
            id: pinned
            x: 18
            y: 12
            width: parent.width - 18 - 16
            spacing: 4
            Text {
                text: "PINNED MODEL"
                font: TypeScale.eyebrow
                color: Palette.inkSecondary
            }
            Text {
                objectName: "pinnedModelText"
                width: parent.width
                text: root.pinnedModel
                font: TypeScale.font(11, Font.Medium, true)
                color: Palette.ink
                elide: Text.ElideMiddle
                maximumLineCount: 1
            }
        }
    }
}
