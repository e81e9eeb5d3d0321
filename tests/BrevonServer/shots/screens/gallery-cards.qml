import BrevonServer.Theme
import QtQuick

// Tab scaffolding and cards: header, cards with and without title, subtitle and accessory, a danger card, the
// hero card, and a disclosure closed and open.
TabContent {
    width: 900
    height: 1060

    TabHeader {
        eyebrow: "Design system"
        title: "Cards and scaffolding"
        lead: "Every tab is a header and a column of cards on the page colour, at most 760 wide, with the stripe along the top of the page."
    }
    BVCard {
        Text {
            text: "A card without title or accessory: the content starts at the top padding."
            font: TypeScale.body
            color: Palette.ink
        }
    }
    BVCard {
        title: "Title only"
        Text {
            text: "Body text in the card."
            font: TypeScale.body
            color: Palette.ink
        }
    }
    BVCard {
        title: "Title and subtitle"
        subtitle: "The subtitle sits 2 under the title and wraps when it needs to."
        accessory: Component {
            BVPill {
                label: "Running"
                kind: "ok"
                withDot: true
            }
        }
        Text {
            text: "With an accessory at the trailing edge, on the title's baseline."
            font: TypeScale.body
            color: Palette.ink
        }
    }
    BVCard {
        subtitle: "A subtitle without a title is not shown."
        accessory: Component {
            GhostButtonStyle {
                text: "Accessory alone"
                size: "small"
            }
        }
        Text {
            text: "An accessory without a title sits alone at the trailing edge."
            font: TypeScale.body
            color: Palette.ink
        }
    }
    BVCard {
        title: "Re-run first-run setup"
        subtitle: "A card whose accessory is a button, on the title's baseline."
        danger: true
        accessory: Component {
            HalcyraButtonStyle {
                text: "Re-run setup"
                symbol: "wand.and.stars"
                size: "small"
            }
        }
    }
    BVCard {
        title: "Delete all keys"
        subtitle: "A danger card colours only its title and its border."
        danger: true
        Text {
            text: "Its content is unchanged."
            font: TypeScale.body
            color: Palette.ink
        }
    }
    HeroCard {
        Column {
            spacing: 6
            BVEyebrow {
                text: "hero card"
                showDot: true
            }
            Text {
                text: "Your server is running."
                font: TypeScale.bigFigure
                color: Palette.ink
            }
            Text {
                text: "A teal wash from the top-leading corner, a blush wash to the bottom-trailing one."
                font: TypeScale.body
                color: Palette.slate
            }
        }
    }
    BVCard {
        title: "Disclosures"
        BVDisclosure {
            label: "Closed section"
            Text {
                text: "Hidden"
            }
        }
        BVDisclosure {
            label: "Open section"
            isExpanded: true
            Text {
                text: "The content under a divider, 10 below the header."
                font: TypeScale.body
                color: Palette.ink
            }
        }
    }
}
