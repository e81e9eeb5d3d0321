import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The organisation preamble card with one character more than the daemon takes: the counter is red and Save
// is off.
Rectangle {
    id: root
    width: 760
    height: 760
    color: Palette.page

    OrgPreambleEditor {
        id: editor
        x: 32
        y: 24
        width: root.width - 64
        state: shotSupport.newModel(shotSupport.startDaemon())
    }

    readonly property string sentence: "We are a small legal practice in Lyon; answer in plain English, cite the statute when you rely on one, and never guess at case law. "

    Connections {
        target: editor.controller
        function onLoadedChanged() {
            // 2001 characters, ending in an accent that combines with its letter.
            let text = root.sentence.repeat(Math.ceil(2000 / root.sentence.length)).slice(0, 1999) + "e\u0301"
            editor.controller.text = " " + text
        }
    }

    // Keeps frames coming (so the shot waits) until the text is in.
    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: editor.controller.characterCount !== 2001
    }
}
