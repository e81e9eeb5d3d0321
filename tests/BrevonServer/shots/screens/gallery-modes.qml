import BrevonServer.Theme
import QtQuick

// Mode cards on and off and network-map nodes active and inactive, side by side in a two-column grid.
Rectangle {
    id: page
    width: 900
    height: 380
    color: Palette.page

    readonly property real cell: (page.width - 64 - 10) / 2

    Grid {
        x: 32
        y: 28
        columns: 2
        columnSpacing: 10
        rowSpacing: 10

        ModeCard {
            width: page.cell
            label: "privacy"
            title: "Privacy"
            description: "Only counts and timings are kept. No prompt or answer text is written anywhere."
            isOn: true
        }
        ModeCard {
            width: page.cell
            label: "audit"
            title: "Audit"
            description: "Prompt and response text are stored with each request, for the retention period you set below."
            isOn: false
        }
        NetMapNode {
            width: page.cell
            icon: "cpu"
            head: "This Mac"
            title: "Localhost"
            detail: "Apps on this Mac (127.0.0.1) can reach the server. Always on."
            isActive: true
        }
        NetMapNode {
            width: page.cell
            icon: "wifi"
            head: "Your network"
            title: "LAN — disabled"
            detail: "Toggle below to expose the server to other machines on this network."
            isActive: false
        }
        NetMapNode {
            width: page.cell
            icon: "wifi"
            head: ""
            title: "My whole network"
            detail: "0.0.0.0 binding · LAN clients with API key. A longer detail wraps onto as many lines as its width needs and the card grows with it; it is never cut off."
            isActive: true
        }
        ModeCard {
            width: page.cell
            label: "None"
            title: "Off"
            description: "Nothing is logged."
            isOn: false
        }
    }
}
