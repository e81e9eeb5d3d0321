import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The Logs tab against real daemons: the settings' round trip, the cards and retention for values the tab
// does not offer, the master switch and its checkbox, and the exports through the scripted picker.
Item {
    id: page
    width: 1000
    height: 1100

    Component {
        id: tabComponent
        LogsTab {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "LogsTab"
        when: windowShown

        function putLogging(model, settings) {
            const reply = tabSupport.adminCall(model, "PUT", "/admin/settings/logging", JSON.stringify(settings))
            compare(reply.status, 200, reply.body)
        }
        function daemonLogging(model) {
            return tabSupport.adminCall(model, "GET", "/admin/settings/logging").json
        }
        function makeTab(model) {
            const tab = createTemporaryObject(tabComponent, page, { state: model })
            verify(tab)
            tryVerify(() => tab.controller.loaded, 15000)
            return tab
        }
        function child(tab, name) {
            const found = findChild(tab, name)
            verify(found, name)
            return found
        }
        function selectedCards(tab) {
            return ["none", "privacy", "audit"].filter(mode => child(tab, "modeCard_" + mode).isOn)
        }

        function test_everyModeAndRetentionRoundTrips() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const rows = [
                { mode: "privacy", days: 7 }, { mode: "audit", days: 30 },
                { mode: "none", days: 90 }, { mode: "audit", days: 365 },
            ]
            for (const row of rows) {
                const tab = makeTab(model)
                mouseClick(child(tab, "modeCard_" + row.mode))
                mouseClick(child(child(tab, "retentionPicker"), "segment_" + row.days))
                compare(selectedCards(tab), [row.mode])
                compare(child(tab, "retentionPicker").value, String(row.days))
                mouseClick(child(tab, "saveButton"))
                tryCompare(child(tab, "statusMessage"), "text", "Saved.", 10000)
                const saved = daemonLogging(model)
                compare([saved.mode, saved.retentionDays], [row.mode, row.days])
                tab.destroy()
                // A new showing loads what was saved.
                const again = makeTab(model)
                compare(selectedCards(again), [row.mode])
                compare(child(again, "retentionPicker").value, String(row.days))
                again.destroy()
            }
        }

        function test_aLoadedHashSelectsNoCardAndKeepsItsValue() {
            const model = testSupport.newModel(testSupport.startDaemon())
            putLogging(model, { mode: "hash", retentionDays: 14, includePromptContentsInDiagnostics: false })
            const tab = makeTab(model)
            compare(selectedCards(tab), [])
            compare(["none", "privacy", "audit"].map(mode => findChild(child(tab, "modeCard_" + mode), "modeLabel").text),
                    ["DEFAULT", "STANDARD", "COMPLIANCE"])
            compare(child(tab, "auditWarning").visible, false)
            compare(child(tab, "exportJSONLButton").enabled, true)
            // No segment for 14 days, and Save sends 14 and "hash" back unchanged.
            compare(child(tab, "retentionPicker").value, "")
            mouseClick(child(tab, "saveButton"))
            tryCompare(child(tab, "statusMessage"), "text", "Saved.", 10000)
            const saved = daemonLogging(model)
            compare([saved.mode, saved.retentionDays], ["hash", 14])

            // Audit shows the warning and enables the JSONL export at once; None and Privacy disable it again.
            const taps = [
                { mode: "audit", warning: true, jsonl: true }, { mode: "none", warning: false, jsonl: false },
                { mode: "audit", warning: true, jsonl: true }, { mode: "privacy", warning: false, jsonl: false },
            ]
            for (const tap of taps) {
                mouseClick(child(tab, "modeCard_" + tap.mode))
                compare(child(tab, "auditWarning").visible, tap.warning, tap.mode)
                compare(child(tab, "exportJSONLButton").enabled, tap.jsonl, tap.mode)
                compare(child(child(tab, "modeCard_" + tap.mode), "modeLabel").text, "ACTIVE")
            }
            compare(daemonLogging(model).mode, "hash")
        }

        function test_theMasterSwitchDisablesTheCheckboxWhichKeepsItsValue() {
            const model = testSupport.newModel(testSupport.startDaemon())
            putLogging(model, { mode: "audit", retentionDays: 30, includePromptContentsInDiagnostics: true })
            const tab = makeTab(model)
            const box = child(tab, "includeContentsBox")
            const master = child(tab, "masterSwitch")
            compare(box.enabled, true)
            mouseClick(box)
            compare(tab.controller.includeContents, true)
            mouseClick(master)
            compare(master.checked, false)
            compare(box.enabled, false)
            compare(box.checked, true)
            mouseClick(box)
            compare(box.checked, true)
            mouseClick(master)
            compare(box.enabled, true)
            compare(box.checked, true)
        }

        // An audit log with one generation whose prompt carries `words` (the test host records prompts).
        function auditedHost(words) {
            const model = testSupport.newModel(testSupport.startModelHost())
            putLogging(model, { mode: "audit", retentionDays: 30, includePromptContentsInDiagnostics: true })
            const created = tabSupport.adminCall(model, "POST", "/admin/keys", JSON.stringify({ label: "logs" }))
            compare(created.status, 200, created.body)
            const answer = tabSupport.call(model, "POST", "/v1/chat/completions", created.json.key, JSON.stringify({
                model: "brevon-p5-0123abcd", messages: [{ role: "user", content: words }], max_tokens: 4
            }))
            compare(answer.status, 200, answer.body)
            return model
        }

        function test_theExportsEqualTheDaemonsBytesAndArePrivate() {
            const words = "zebra-umbrella-prompt"
            const model = auditedHost(words)
            const tab = makeTab(model)
            const rows = [
                { button: "exportCSVButton", file: "usage.csv", query: "format=csv",
                  name: "brevon-server-usage.csv", tick: false },
                { button: "exportJSONLButton", file: "audit.jsonl", query: "format=jsonl&includePromptContents=false",
                  name: "brevon-server-audit.jsonl", tick: false },
                { button: "exportJSONLButton", file: "audit-contents.jsonl",
                  query: "format=jsonl&includePromptContents=true", name: "brevon-server-audit.jsonl", tick: true },
            ]
            for (const row of rows) {
                if (tab.controller.includeContents !== row.tick) mouseClick(child(tab, "includeContentsBox"))
                const path = tabSupport.tempPath(row.file)
                // An existing file is replaced.
                tabSupport.writeFile(path, "old content")
                tabSupport.pickAnswer(path)
                mouseClick(child(tab, row.button))
                tryCompare(child(tab, "statusMessage"), "text", "Saved " + path, 10000)
                const direct = tabSupport.adminCall(model, "GET", "/admin/audit/export?" + row.query)
                compare(direct.status, 200)
                verify(direct.body.length > 0)
                compare(tabSupport.fileBytes(path), direct.body, row.file)
                compare(tabSupport.fileMode(path), 0o600, row.file)
                compare(direct.body.indexOf(words) >= 0, row.tick, row.file)
                const request = tabSupport.pickRequests().slice(-1)[0]
                compare([request.kind, request.suggestedName], ["saveFile", row.name])
            }
            // Box ticked, master switch saved off: the daemon leaves the prompts out.
            mouseClick(child(tab, "masterSwitch"))
            mouseClick(child(tab, "saveButton"))
            tryCompare(child(tab, "statusMessage"), "text", "Saved.", 10000)
            const path = tabSupport.tempPath("audit-switch-off.jsonl")
            tabSupport.pickAnswer(path)
            mouseClick(child(tab, "exportJSONLButton"))
            tryCompare(child(tab, "statusMessage"), "text", "Saved " + path, 10000)
            verify(tabSupport.fileBytes(path).length > 0)
            compare(tabSupport.fileBytes(path).indexOf(words), -1)
        }

        function test_aCancelledPickerShowsNothing() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const tab = makeTab(model)
            const asked = tabSupport.pickRequests().length
            tabSupport.pickCancel()
            mouseClick(child(tab, "exportCSVButton"))
            tryVerify(() => tabSupport.pickRequests().length === asked + 1, 10000)
            wait(100)
            compare(child(tab, "statusMessage").text, "")
            compare(child(tab, "errorMessage").text, "")
        }

        function test_aStoppedDaemonKeepsTheEditsAndBothExportLinesShow() {
            const port = testSupport.startDaemon()
            const model = testSupport.newModel(port)
            const tab = makeTab(model)
            const path = tabSupport.tempPath("before-stop.csv")
            tabSupport.pickAnswer(path)
            mouseClick(child(tab, "exportCSVButton"))
            tryCompare(child(tab, "statusMessage"), "text", "Saved " + path, 10000)

            mouseClick(child(tab, "modeCard_audit"))
            mouseClick(child(child(tab, "retentionPicker"), "segment_365"))
            testSupport.stopDaemon(port)
            // An export that fails leaves the earlier "Saved" line.
            mouseClick(child(tab, "exportCSVButton"))
            tryVerify(() => child(tab, "errorMessage").text.startsWith("Brevon Halcyra is not reachable: "), 10000)
            compare(child(tab, "statusMessage").text, "Saved " + path)
            // Save clears both first, then shows the failure; the edits stay.
            mouseClick(child(tab, "saveButton"))
            tryCompare(child(tab, "statusMessage"), "text", "", 10000)
            tryVerify(() => child(tab, "errorMessage").text.startsWith("Brevon Halcyra is not reachable: "), 10000)
            compare(selectedCards(tab), ["audit"])
            compare(child(tab, "retentionPicker").value, "365")
        }
    }
}
