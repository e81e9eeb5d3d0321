import BrevonServer.Theme
import QtQuick

// Items side by side in columns of equal width, all as tall as the tallest one's implicit height. Delegates
// take `parent.columnWidth` and `parent.tallest`.
Row {
    id: root

    property alias model: repeater.model
    property alias delegate: repeater.delegate
    readonly property alias count: repeater.count
    readonly property real columnWidth: (width - spacing * Math.max(0, repeater.count - 1)) / Math.max(1, repeater.count)
    property real tallest: 0

    function itemAt(index) { return repeater.itemAt(index) }
    function measure() {
        let tallest = 0
        for (let i = 0; i < repeater.count; ++i) {
            const item = repeater.itemAt(i)
            if (item) tallest = Math.max(tallest, item.implicitHeight)
        }
        root.tallest = tallest
    }

    Repeater {
        id: repeater
        onItemAdded: (index, item) => {
            item.implicitHeightChanged.connect(root.measure)
            root.measure()
        }
        onItemRemoved: root.measure()
    }
}
