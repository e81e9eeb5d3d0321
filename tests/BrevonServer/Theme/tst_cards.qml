import BrevonServer.Theme
import QtQuick
import QtTest

// Tab scaffolding, cards and the disclosure.
TestCase {
    id: testCase
    name: "Cards"
    width: 1400
    height: 700
    visible: true
    when: windowShown

    function position(item, within) {
        return item.mapToItem(within, 0, 0)
    }

    Component {
        id: cardComponent
        BVCard {
            width: 400
            Text {
                objectName: "cardText"
                text: "Body"
                color: Palette.ink
            }
        }
    }

    Component {
        id: pillAccessory
        Rectangle {
            width: 60
            height: 20
        }
    }

    function test_cardHeader_data() {
        return [
            { tag: "no title, no accessory", props: {}, header: false, title: false, subtitle: false },
            { tag: "subtitle without title", props: { subtitle: "Sub" }, header: false, title: false,
              subtitle: false },
            { tag: "title", props: { title: "Card" }, header: true, title: true, subtitle: false },
            { tag: "title and subtitle", props: { title: "Card", subtitle: "Sub" }, header: true, title: true,
              subtitle: true },
            { tag: "accessory without title", props: { accessory: pillAccessory }, header: true, title: false,
              subtitle: false },
        ]
    }

    function test_cardHeader(data) {
        const card = createTemporaryObject(cardComponent, testCase, data.props)
        const header = findChild(card, "cardHeader")
        compare(header.visible, data.header, "header row")
        compare(findChild(card, "cardTitle").visible && findChild(card, "cardTitle").parent.visible, data.title)
        const subtitle = findChild(card, "cardSubtitle")
        compare(subtitle.visible && subtitle.parent.visible && header.visible, data.subtitle, "subtitle")
        const body = findChild(card, "cardText")
        if (!data.header) {
            compare(position(body, card).y, 16, "content starts at the top padding")
            compare(position(body, card).x, 18)
        } else {
            verify(position(body, card).y >= 16 + header.height + 12, "content under the header")
        }
        if (data.props.accessory) {
            const accessory = findChild(card, "cardAccessory").item
            compare(position(accessory, card).x + accessory.width, card.width - 18, "trailing edge")
        }
    }

    Component {
        id: buttonAccessory
        GhostButtonStyle {
            text: "Reveal in Finder"
            size: "small"
        }
    }

    function test_accessorySitsOnTheTitleBaseline() {
        const card = createTemporaryObject(cardComponent, testCase, { title: "Diagnostics",
                                                                      accessory: buttonAccessory })
        const title = findChild(card, "cardTitle")
        const accessory = findChild(card, "cardAccessory").item
        compare(accessory.mapToItem(card, 0, accessory.baselineOffset).y,
                title.mapToItem(card, 0, title.baselineOffset).y)
        verify(accessory.baselineOffset > accessory.topPadding, "the button's baseline is its label's")
    }

    function test_dangerChangesOnlyTitleAndBorder() {
        const plain = createTemporaryObject(cardComponent, testCase, { title: "Delete", subtitle: "Sub" })
        const danger = createTemporaryObject(cardComponent, testCase, { title: "Delete", subtitle: "Sub",
                                                                        danger: true })
        compare(String(findChild(plain, "cardTitle").color), String(Palette.ink))
        compare(String(findChild(danger, "cardTitle").color), String(Palette.danger))
        compare(plain.borderColor, Palette.hairline)
        compare(danger.borderColor, Palette.withOpacity(Palette.danger, 0.28))
        compare(danger.color, plain.color, "fill")
        compare(findChild(danger, "cardSubtitle").color, findChild(plain, "cardSubtitle").color)
        compare(findChild(danger, "cardText").color, findChild(plain, "cardText").color)
        compare(danger.height, plain.height)
    }

    Component {
        id: tabComponent
        TabContent {
            anchors.fill: parent
            TabHeader {
                eyebrow: "server Status"
                title: "Status"
                lead: "A lead paragraph long enough to need more than one line at five hundred and forty points, "
                      + "so it wraps there even though the window is far wider than that."
            }
            BVCard {
                objectName: "whiteCard"
                title: "Card"
                Item { width: 10; height: 40 }
            }
        }
    }

    function test_tabLayoutInAWideWindow() {
        const tab = createTemporaryObject(tabComponent, testCase)
        const column = findChild(tab, "tabColumn")
        compare(column.width, 760 - 64)
        compare(position(column, tab).x, 32)
        compare(position(column, tab).y, 24)
        compare(findChild(tab, "tabStripe").width, 1400)
        compare(findChild(tab, "tabStripe").height, 2)
        compare(findChild(tab, "eyebrowText").text, "SERVER STATUS")
        const lead = findChild(tab, "tabLead")
        compare(lead.width, 540)
        verify(lead.lineCount > 1, "the lead wraps")
        compare(findChild(tab, "whiteCard").width, 760 - 64)
    }

    function test_tabHeaderWithoutLeadEndsAfterTheTitle() {
        const header = createTemporaryQmlObject(
            "import BrevonServer.Theme; TabHeader { width: 500; eyebrow: 'x'; title: 'Title' }", testCase)
        compare(findChild(header, "tabLead").visible, false)
        const title = findChild(header, "tabTitle")
        compare(header.height, position(title, header).y + title.height + 6)
    }

    function test_pageShowsAroundAWhiteCard() {
        const tab = createTemporaryObject(tabComponent, testCase)
        const card = findChild(tab, "whiteCard")
        waitForRendering(tab)
        const image = grabImage(tab)
        const at = position(card, tab)
        const colourAt = (x, y) => image.pixel(x, y)
        const page = colourAt(at.x - 8, at.y + card.height / 2)
        const inside = colourAt(at.x + card.width - 6, at.y + card.height - 6)
        fuzzyCompare(page.r, Palette.page.r, 0.004)
        fuzzyCompare(page.b, Palette.page.b, 0.004)
        compare(inside, Qt.rgba(1, 1, 1, 1))
        const below = colourAt(at.x + 40, at.y + card.height + 6)
        fuzzyCompare(below.g, Palette.page.g, 0.004)
    }

    Component {
        id: disclosureComponent
        BVDisclosure {
            width: 300
            label: "Advanced"
            Rectangle { objectName: "disclosed"; width: 100; height: 30 }
        }
    }

    function test_disclosureTogglesOnEveryClick() {
        const disclosure = createTemporaryObject(disclosureComponent, testCase)
        const header = findChild(disclosure, "disclosureHeader")
        compare(findChild(disclosure, "disclosureLabel").text, "ADVANCED")
        compare(findChild(disclosure, "disclosureSign").text, "+")
        const content = findChild(disclosure, "disclosureContent")
        for (const expected of [true, false, true]) {
            mouseClick(header)
            compare(disclosure.isExpanded, expected)
        }
        compare(findChild(disclosure, "disclosureSign").text, "\u2212")
        verify(content.height < 10 + 30, "a click animates the change")
        tryCompare(content, "height", 10 + 30)
        // Inside the gap, the divider sits 5 down; the content starts 10 down and 1 in.
        compare(position(findChild(disclosure, "disclosureDivider"), content).y, 5)
        compare(position(findChild(disclosure, "disclosed"), content).x, 1)
    }

    function test_disclosureFollowsTheFlagSetInCode() {
        const disclosure = createTemporaryObject(disclosureComponent, testCase)
        const content = findChild(disclosure, "disclosureContent")
        compare(content.visible, false)
        disclosure.isExpanded = true
        compare(content.height, 40, "shown at once")
        verify(content.visible)
        disclosure.isExpanded = false
        compare(content.visible, false)
    }
}
