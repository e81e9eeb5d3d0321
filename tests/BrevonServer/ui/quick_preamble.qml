import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The organisation preamble card against a real daemon: save and clear with the daemon's trimmed answer, the
// messages, the character limit in grapheme clusters, and the load after a failed first showing.
Item {
    id: page
    width: 760
    height: 700

    Component {
        id: editorComponent
        OrgPreambleEditor {
            width: page.width
        }
    }

    TestCase {
        name: "OrgPreambleEditor"
        when: windowShown

        readonly property string savedText: "Preamble saved. Future requests will include it."

        function child(item, name) {
            const found = findChild(item, name)
            verify(found, name)
            return found
        }
        function typeText(text) {
            for (const c of text)
                keyClick(c === " " ? Qt.Key_Space : c === "\n" ? Qt.Key_Return : c)
        }
        function storedPreamble(port) {
            const reply = testSupport.call(port, "GET", "/admin/settings/preamble")
            compare(reply.status, 200)
            return JSON.parse(reply.body).preamble
        }
        // A loaded card over a fresh daemon.
        function loadedEditor() {
            const port = testSupport.startDaemon()
            const editor = createTemporaryObject(editorComponent, page, { state: testSupport.newModel(port) })
            verify(editor)
            tryVerify(() => editor.controller.loaded, 15000)
            return { port: port, editor: editor, controller: editor.controller }
        }

        function test_savingShowsTheDaemonsTrimmedTextAndAnEditRemovesTheMessage() {
            const card = loadedEditor()
            compare(child(card.editor, "preambleCounter").text, "0 / 2000 characters")
            mouseClick(child(card.editor, "editorArea"))
            typeText("  text \n")
            compare(card.controller.text, "  text \n")
            compare(child(card.editor, "preambleCounter").text, "8 / 2000 characters")

            mouseClick(child(card.editor, "saveButton"))
            // Both buttons wait for the save; the editor stays editable.
            compare(card.controller.saving, true)
            compare(child(card.editor, "saveButton").enabled, false)
            compare(child(card.editor, "clearButton").enabled, false)
            tryVerify(() => !card.controller.saving, 15000)
            compare(child(card.editor, "editorArea").text, "text")
            compare(child(card.editor, "preambleSaved").text, savedText)
            compare(child(card.editor, "preambleSaved").visible, true)
            compare(child(card.editor, "preambleError").visible, false)
            compare(storedPreamble(card.port), "text")

            mouseClick(child(card.editor, "editorArea"))
            keyClick(Qt.Key_End, Qt.ControlModifier)
            typeText("s")
            compare(card.controller.text, "texts")
            compare(card.controller.savedMessage, "")
            compare(child(card.editor, "preambleSaved").visible, false)
        }

        function test_aBlankTextClearsTheStoredPreambleAndEmptiesTheEditor() {
            const card = loadedEditor()
            testSupport.call(card.port, "PUT", "/admin/settings/preamble", JSON.stringify({ preamble: "stored" }))
            const editor = createTemporaryObject(editorComponent, page, { state: card.editor.state })
            tryVerify(() => editor.controller.loaded, 15000)
            compare(child(editor, "editorArea").text, "stored")

            editor.controller.text = " \n\t \n"
            mouseClick(child(editor, "saveButton"))
            tryVerify(() => editor.controller.savedMessage !== "", 15000)
            compare(editor.controller.savedMessage, "Preamble cleared.")
            compare(child(editor, "editorArea").text, "")
            compare(storedPreamble(card.port), undefined)
        }

        function test_clearSendsNoPreambleAndIsDisabledOnAnEmptyEditor() {
            const card = loadedEditor()
            const clear = child(card.editor, "clearButton")
            compare(clear.enabled, false)
            // Save still works on an empty editor.
            compare(child(card.editor, "saveButton").enabled, true)

            card.controller.text = "keep this"
            card.controller.save()
            tryVerify(() => card.controller.savedMessage === savedText, 15000)
            compare(storedPreamble(card.port), "keep this")
            compare(clear.enabled, true)
            mouseClick(clear)
            compare(child(card.editor, "editorArea").text, "")
            tryVerify(() => card.controller.savedMessage !== "", 15000)
            compare(card.controller.savedMessage, "Preamble cleared.")
            compare(child(card.editor, "preambleSaved").text, "Preamble cleared.")
            compare(storedPreamble(card.port), undefined)
            compare(clear.enabled, false)
        }

        function test_theLimitIsInGraphemeClusters() {
            const card = loadedEditor()
            const counter = child(card.editor, "preambleCounter")
            const save = child(card.editor, "saveButton")
            const cases = [
                { text: "e\u0301".repeat(2000), count: 2000 },
                { text: "e\u0301".repeat(2001), count: 2001 },
                { text: "\u{1F468}\u200D\u{1F469}\u200D\u{1F467}".repeat(2000), count: 2000 },
                { text: "\u{1F44D}\u{1F3FD}".repeat(2001), count: 2001 },
                // Surrounding white space counts.
                { text: " " + "\u{1F44D}\u{1F3FD}".repeat(1998) + "\n", count: 2000 },
                { text: "  " + "e\u0301".repeat(1998) + "\n", count: 2001 },
            ]
            for (const c of cases) {
                card.controller.text = c.text
                compare(child(card.editor, "editorArea").text, c.text)
                compare(counter.text, c.count + " / 2000 characters")
                compare(save.enabled, c.count <= 2000, counter.text)
                compare(String(counter.color), String(c.count > 2000 ? Palette.danger : Palette.inkSecondary), counter.text)
            }
            // At the limit the daemon takes it.
            card.controller.text = "e\u0301".repeat(2000)
            mouseClick(save)
            tryVerify(() => card.controller.savedMessage === savedText, 15000)
            compare(card.controller.error, "")
        }

        function test_aStoppedDaemonAtFirstShowingLoadsAgainAtTheNextShowing() {
            const model = testSupport.newModel(testSupport.closedPort())
            const editor = createTemporaryObject(editorComponent, page, { state: model })
            tryVerify(() => editor.controller.error !== "", 15000)
            verify(editor.controller.error.startsWith("Brevon Halcyra is not reachable: "), editor.controller.error)
            compare(child(editor, "preambleError").visible, true)
            compare(child(editor, "preambleCounter").text, "0 / 2000 characters")
            compare(editor.controller.loaded, false)

            const port = testSupport.startDaemon()
            testSupport.call(port, "PUT", "/admin/settings/preamble", JSON.stringify({ preamble: "from the daemon" }))
            testSupport.setPort(model, port)
            editor.visible = false
            editor.visible = true
            tryVerify(() => editor.controller.loaded, 15000)
            compare(child(editor, "editorArea").text, "from the daemon")
            compare(child(editor, "preambleCounter").text, "15 / 2000 characters")
            // A load does not clear the error; the next save does.
            verify(editor.controller.error !== "")
            editor.controller.save()
            compare(editor.controller.error, "")
            tryVerify(() => !editor.controller.saving, 15000)
            // Once loaded, another showing does not load again: typed text survives.
            editor.controller.text = "typed"
            editor.visible = false
            editor.visible = true
            compare(editor.controller.text, "typed")
        }
    }
}
