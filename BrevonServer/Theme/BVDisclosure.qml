import BrevonServer.Theme
import QtQuick
import QtQuick.Templates as T

// A collapsible section: a header of a sign ("+" / "−") and the upper-case label, as wide as its contents,
// over the content while `isExpanded`. A click flips `isExpanded` and animates the change over 0.18 s; a
// change made by the caller (for example through a property alias to `isExpanded`) shows at once.
Column {
    id: root

    property string label
    property bool isExpanded: false
    default property alias content: body.data

    property bool _animating: false

    width: parent ? parent.width : implicitWidth
    spacing: 0

    T.AbstractButton {
        id: header
        objectName: "disclosureHeader"
        implicitWidth: headerRow.implicitWidth
        implicitHeight: headerRow.implicitHeight
        padding: 0
        focusPolicy: Qt.StrongFocus
        background: null
        contentItem: Row {
            id: headerRow
            spacing: 6
            Text {
                objectName: "disclosureSign"
                width: 12
                text: root.isExpanded ? "\u2212" : "+"
                font: TypeScale.font(13, Font.Bold, true)
                color: Palette.danger
                horizontalAlignment: Text.AlignHCenter
                anchors.verticalCenter: parent.verticalCenter
            }
            Text {
                objectName: "disclosureLabel"
                text: root.label.toUpperCase()
                font: TypeScale.font(10, Font.DemiBold, true, 1.7)
                color: Palette.inkSecondary
                textFormat: Text.PlainText
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        onClicked: {
            root._animating = true
            root.isExpanded = !root.isExpanded
        }
    }

    Item {
        id: reveal
        objectName: "disclosureContent"
        width: parent.width
        height: root.isExpanded ? inner.height : 0
        visible: height > 0
        clip: true

        Behavior on height {
            enabled: root._animating
            NumberAnimation {
                duration: 180
                easing.type: Easing.InOutQuad
                onRunningChanged: if (!running) root._animating = false
            }
        }

        Item {
            id: inner
            width: parent.width
            height: 10 + body.implicitHeight

            Column {
                id: body
                x: 1
                y: 10
                width: parent.width - 1
                spacing: 0
            }
            Rectangle {
                objectName: "disclosureDivider"
                y: 5
                width: parent.width
                height: 1
                color: Palette.hairline
            }
        }
    }
}
