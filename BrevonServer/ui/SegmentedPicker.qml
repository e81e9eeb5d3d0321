import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// A segmented choice of one value among a few: `options` is a list of {label, value}; `value` is the chosen
// one. Choosing a segment emits `activated` with its value; the caller sets `value`. Its `label` names the
// choice for assistive tools only (not shown).
BVShape {
    id: root

    property var options: []
    property string value
    property string label

    signal activated(string value)

    implicitWidth: row.implicitWidth + 4
    implicitHeight: row.implicitHeight + 4
    radius: 8
    color: Palette.withOpacity(Palette.ink, 0.06)
    borderColor: Palette.withOpacity(Palette.ink, 0.08)
    borderWidth: 1

    Accessible.role: Accessible.PageTabList
    Accessible.name: label

    Row {
        id: row
        x: 2
        y: 2
        spacing: 2

        Repeater {
            model: root.options

            T.Button {
                id: segment

                readonly property bool selected: modelData.value === root.value

                objectName: "segment_" + modelData.value
                implicitWidth: Math.max(72, segmentText.implicitWidth + 24)
                implicitHeight: segmentText.implicitHeight + 10
                focusPolicy: Qt.StrongFocus
                checkable: false
                Accessible.role: Accessible.PageTab
                Accessible.name: modelData.label
                Accessible.checked: selected
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                onClicked: root.activated(modelData.value)

                background: BVShape {
                    radius: 6
                    color: segment.selected ? Palette.surface : "transparent"
                    borderColor: segment.selected ? Palette.withOpacity(Palette.ink, 0.12) : "transparent"
                    borderWidth: segment.selected ? 1 : 0
                    shadowColor: segment.selected ? Palette.withOpacity(Palette.ink, 0.08) : "transparent"
                    shadowBlur: segment.selected ? 2 : 0
                    shadowOffsetY: segment.selected ? 1 : 0
                }
                contentItem: Text {
                    id: segmentText
                    objectName: "segmentText"
                    text: modelData.label
                    font: TypeScale.font(12, segment.selected ? Font.DemiBold : Font.Medium)
                    color: segment.selected ? Palette.ink : Palette.inkSecondary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    textFormat: Text.PlainText
                }
            }
        }
    }
}
