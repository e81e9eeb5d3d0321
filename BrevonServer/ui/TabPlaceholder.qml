import BrevonServer.Theme
import QtQuick

// A tab that is not built yet: its title on the tab scaffolding.
TabContent {
    id: root

    required property string title

    objectName: "tabPlaceholder"

    TabHeader {
        objectName: "placeholderHeader"
        title: root.title
        lead: "This tab comes in a later version of Brevon Halcyra."
    }
}
