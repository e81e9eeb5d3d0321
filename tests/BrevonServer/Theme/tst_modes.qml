import BrevonServer.Theme
import QtQuick
import QtTest

// Mode cards and network-map nodes.
TestCase {
    id: testCase
    name: "Modes"
    width: 700
    height: 500
    visible: true
    when: windowShown

    Component {
        id: modeComponent
        ModeCard {
            width: 320
            label: "privacy"
            title: "Privacy mode"
            description: "Only counts and timings are kept."
        }
    }

    SignalSpy {
        id: tapSpy
        signalName: "tap"
    }

    function test_tapAnywhereRunsOnTapOnce_data() {
        return [
            { tag: "top-leading padding", x: 2, y: 2 },
            { tag: "bottom-trailing padding", x: -2, y: -2 },
            { tag: "title", x: 30, y: 30 },
        ]
    }

    function test_tapAnywhereRunsOnTapOnce(data) {
        const card = createTemporaryObject(modeComponent, testCase)
        tapSpy.clear()
        tapSpy.target = card
        mouseClick(card, data.x < 0 ? card.width + data.x : data.x, data.y < 0 ? card.height + data.y : data.y)
        compare(tapSpy.count, 1)
    }

    function test_modeCardOnChangesOnlyFirstLineFillAndBorder() {
        const card = createTemporaryObject(modeComponent, testCase)
        const label = findChild(card, "modeLabel")
        const title = findChild(card, "frameTitle")
        const body = findChild(card, "frameBody")
        const frame = findChild(card, "modeFrame")
        compare(label.text, "PRIVACY")
        const before = [String(title.color), String(body.color), title.font.pointSize, body.font.pointSize,
                        card.height]
        compare(String(label.color), String(Palette.inkSecondary))
        compare([frame.color, frame.borderColor, frame.borderWidth], [Palette.surface, Palette.hairline, 1])
        card.isOn = true
        compare(String(label.color), String(Palette.teal))
        compare([frame.color, frame.borderColor, frame.borderWidth],
                [Palette.withOpacity(Palette.tealLight, 0.06), Palette.tealLight, 1.5])
        compare(frame.dashPattern, [])
        compare([String(title.color), String(body.color), title.font.pointSize, body.font.pointSize,
                 card.height], before)
    }

    Component {
        id: nodeComponent
        NetMapNode {
            width: 300
            icon: "wifi"
            head: "your network"
            title: "LAN"
        }
    }

    function test_nodeBorder_data() {
        return [
            { tag: "active", active: true, width: 1.5, dash: [] },
            { tag: "inactive", active: false, width: 1, dash: [5, 4] },
        ]
    }

    function test_nodeBorder(data) {
        const node = createTemporaryObject(nodeComponent, testCase, { isActive: data.active, detail: "x" })
        compare(node.borderWidth, data.width)
        compare(node.dashPattern, data.dash)
        compare(node.borderColor, data.active ? Palette.tealLight : Palette.hairline)
        const accent = String(data.active ? Palette.teal : Palette.inkSecondary)
        compare(String(findChild(node, "nodeIcon").color), accent)
        compare(String(findChild(node, "nodeHeadText").color), accent)
        compare(findChild(node, "nodeHeadText").text, "YOUR NETWORK")
        compare(String(findChild(node, "frameTitle").color), String(Palette.ink))
    }

    function test_longDetailGrowsTheCardAndIsNeverCut() {
        const brief = createTemporaryObject(nodeComponent, testCase, { detail: "Always on." })
        const lengthy = createTemporaryObject(nodeComponent, testCase,
                                           { detail: "Other devices on Wi-Fi can reach the server. ".repeat(6) })
        const body = findChild(lengthy, "frameBody")
        verify(body.lineCount > 3)
        compare(body.truncated, false)
        verify(lengthy.height > brief.height)
        compare(lengthy.height, body.mapToItem(lengthy, 0, 0).y + body.height + 14)
        compare(findChild(lengthy, "frameTitle").mapToItem(lengthy, 0, 0).x, 14)
    }
}
