import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The API keys tab against a real daemon: the create form, the one-time banner and its copy (read back by
// another X client), the list's actions, and every action's failure with the daemon stopped.
Item {
    id: page
    width: 1040
    height: 900

    Component {
        id: keysComponent
        KeysTab {}
    }
    Component {
        id: rootComponent
        RootView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "KeysTab"
        when: windowShown

        readonly property string notReachable: "Brevon Halcyra is not reachable: "

        // A daemon and a state model that has polled it once.
        function runningModel() {
            const port = testSupport.startDaemon()
            const model = testSupport.newModel(port)
            testSupport.refresh(model)
            tryVerify(() => model.phase.name === "running", 15000)
            return { port: port, model: model }
        }
        function makeTab(model, tabWidth) {
            const tab = createTemporaryObject(keysComponent, page,
                                              { state: model, width: tabWidth || page.width, height: page.height })
            verify(tab)
            return tab
        }
        function child(item, name) {
            const found = findChild(item, name)
            verify(found, name)
            return found
        }
        function typeText(text) {
            for (const c of text)
                keyClick(c === " " ? Qt.Key_Space : c)
        }
        function daemonKeys(port) {
            const reply = testSupport.call(port, "GET", "/admin/keys")
            compare(reply.status, 200)
            return JSON.parse(reply.body)
        }
        function createOnDaemon(port, label) {
            const reply = testSupport.call(port, "POST", "/admin/keys", JSON.stringify({ label: label }))
            compare(reply.status, 200, reply.body)
            return JSON.parse(reply.body)
        }
        function pollAndWaitForKeys(model, count) {
            testSupport.refresh(model)
            tryVerify(() => model.keys.length === count, 15000)
        }

        function test_aBlankLabelKeepsCreateDisabled() {
            const tab = makeTab(testSupport.newModel(testSupport.closedPort()))
            const create = child(tab, "createButton")
            compare(create.enabled, false)
            mouseClick(child(tab, "labelField"))
            typeText("   ")
            compare(tab.controller.newLabel, "   ")
            compare(create.enabled, false)
            tab.controller.newLabel = "\t \t"
            compare(create.enabled, false)
            compare(child(tab, "labelField").text, "\t \t")
            typeText("x")
            compare(create.enabled, true)
            // Return ends the edit and creates nothing.
            keyClick(Qt.Key_Return)
            compare(tab.controller.lastError, "")
            compare(child(tab, "bannerLoader").active, false)
            compare(child(tab, "noKeys").visible, true)
            compare(child(tab, "listCard").subtitle, "0 active \u00B7 0 revoked \u00B7 0 total")
        }

        function test_createReadOnlyResetsTheFormAndShowsTheBannerOnce() {
            const daemon = runningModel()
            const root = createTemporaryObject(rootComponent, page, { state: daemon.model })
            mouseClick(findChild(root, "sidebarRow1"))
            let tab = root.view.tabView
            compare(tab.objectName, "keysTab")

            mouseClick(child(tab, "segment_readonly"))
            compare(tab.controller.newScope, "readonly")
            compare(child(tab, "scopeDescription").text,
                    "Can list models but cannot generate text. Useful for monitoring or audit-only integrations.")
            mouseClick(child(tab, "labelField"))
            typeText("ops monitor")
            mouseClick(child(tab, "createButton"))
            tryVerify(() => tab.controller.bannerVisible, 15000)

            const issued = daemon.model.lastIssuedKey
            compare(child(tab, "bannerLabel").text, "ops monitor")
            compare(tab.controller.bannerToken, issued.key)
            compare(child(tab, "labelField").text, "")
            compare(tab.controller.newScope, "inference")
            compare(child(tab, "segment_inference").selected, true)
            compare(child(tab, "scopeDescription").text,
                    "Can call /v1/chat/completions, /v1/models, /api/chat, /api/generate.")
            const stored = daemonKeys(daemon.port)
            compare(stored.length, 1)
            compare(stored[0].id, issued.record.id)
            compare(stored[0].scopes, ["readonly"])
            // The refresh after the create shows the key in the list.
            tryVerify(() => findChild(tab, "keyRow0") !== null, 15000)
            compare(child(child(tab, "keyRow0"), "scopePill").label, "readonly")

            // Leaving the tab and coming back: the banner is gone for good and the model forgot the key.
            mouseClick(findChild(root, "sidebarRow0"))
            tryVerify(() => daemon.model.lastIssuedKey === undefined)
            mouseClick(findChild(root, "sidebarRow1"))
            tab = root.view.tabView
            compare(tab.objectName, "keysTab")
            compare(tab.controller.bannerVisible, false)
            compare(child(tab, "bannerLoader").active, false)
            compare(child(tab, "listCard").subtitle, "1 active \u00B7 0 revoked \u00B7 1 total")
        }

        function test_copyPutsTheWholeTokenOnTheClipboardAsASecret() {
            const daemon = runningModel()
            // Narrow enough that the token is cut in the middle on screen.
            const tab = makeTab(daemon.model, 420)
            tab.controller.newLabel = "clipboard"
            tab.controller.createKey()
            tryVerify(() => tab.controller.bannerVisible, 15000)
            const token = daemon.model.lastIssuedKey.key
            verify(token.length > 20, token)
            const shown = child(tab, "bannerToken").text
            verify(shown !== token && shown.indexOf("\u2026") > 0, shown)

            mouseClick(child(tab, "copyTokenButton"))
            compare(testSupport.readClipboardWithXclip("UTF8_STRING"), token)
            compare(testSupport.readClipboardWithXclip("x-kde-passwordManagerHint"), "secret")
            // Copying changes nothing else.
            compare(tab.controller.bannerVisible, true)
        }

        function test_revokeRotateAndDeleteFollowedByARefresh() {
            const daemon = runningModel()
            const first = createOnDaemon(daemon.port, "first")
            const second = createOnDaemon(daemon.port, "second")
            pollAndWaitForKeys(daemon.model, 2)
            const tab = makeTab(daemon.model)
            // The rows follow the model's keys, in the daemon's order (which may change as keys change).
            compare(tab.controller.rows.map(r => r.id), daemon.model.keys.map(k => k.id))
            const rowOf = id => child(tab, "keyRow" + tab.controller.rows.findIndex(r => r.id === id))
            // Rows made by a poll are laid out at the next polish; a click before it could hit another row.
            const press = (id, button) => {
                tryVerify(() => !isPolishScheduled(findChild(tab, "keyList")))
                mouseClick(child(rowOf(id), button))
            }
            compare(child(rowOf(first.record.id), "keyLastUsed").text, "Last used never")
            compare(child(rowOf(first.record.id), "keyRequests").text, "0 requests")
            compare(child(rowOf(first.record.id), "keyPrefix").text, first.record.prefix + "\u2026")
            // A poll that finds the same keys keeps the rows (and the pointer's place over them).
            const rowBefore = rowOf(first.record.id)
            let keyLists = 0
            const counter = () => ++keyLists
            daemon.model.keysChanged.connect(counter)
            testSupport.refresh(daemon.model)
            tryVerify(() => keyLists > 0, 15000)
            daemon.model.keysChanged.disconnect(counter)
            verify(rowOf(first.record.id) === rowBefore)

            press(first.record.id, "revokeButton")
            tryVerify(() => tab.controller.rows.find(r => r.id === first.record.id).active === false, 15000)
            compare(child(rowOf(first.record.id), "statusPill").label, "Revoked")
            compare(child(rowOf(first.record.id), "revokeButton").visible, false)
            compare(child(tab, "listCard").subtitle, "1 active \u00B7 1 revoked \u00B7 2 total")

            // A revoked key still rotates, and the banner shows its new secret under its label.
            press(first.record.id, "rotateButton")
            tryVerify(() => tab.controller.bannerVisible, 15000)
            compare(tab.controller.bannerLabel, "first")
            verify(tab.controller.bannerToken !== first.key)
            compare(tab.controller.bannerToken, daemon.model.lastIssuedKey.key)
            compare(daemon.model.lastIssuedKey.record.id, first.record.id)

            press(second.record.id, "deleteButton")
            tryVerify(() => tab.controller.rows.length === 1, 15000)
            compare(tab.controller.rows[0].id, first.record.id)
            compare(daemonKeys(daemon.port).map(k => k.id), [first.record.id])
            compare(tab.controller.lastError, "")
        }

        function test_aStoppedDaemonFailsEachActionAndKeepsTheList() {
            const daemon = runningModel()
            const key = createOnDaemon(daemon.port, "kept")
            pollAndWaitForKeys(daemon.model, 1)
            const tab = makeTab(daemon.model)
            testSupport.stopDaemon(daemon.port)

            const row = child(tab, "keyRow0")
            const actions = [
                { name: "create", run: () => { tab.controller.newLabel = "new"; mouseClick(child(tab, "createButton")) } },
                { name: "revoke", run: () => mouseClick(child(row, "revokeButton")) },
                { name: "rotate", run: () => mouseClick(child(row, "rotateButton")) },
                { name: "delete", run: () => mouseClick(child(row, "deleteButton")) },
            ]
            for (const action of actions) {
                action.run()
                // Cleared when the action starts, then set to the client's description.
                compare(tab.controller.lastError, "", action.name)
                tryVerify(() => tab.controller.lastError !== "", 15000, action.name)
                verify(tab.controller.lastError.startsWith(notReachable), tab.controller.lastError)
                compare(child(tab, "keysError").text, tab.controller.lastError)
                compare(child(tab, "keysError").visible, true)
                compare(daemon.model.keys.map(k => k.id), [key.record.id], action.name)
                compare(tab.controller.rows.length, 1, action.name)
                compare(tab.controller.bannerVisible, false, action.name)
            }
            // A failed create keeps the label.
            compare(tab.controller.newLabel, "new")
        }
    }
}
