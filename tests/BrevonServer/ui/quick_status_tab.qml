import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The Status tab against real daemons: its texts by phase, the endpoints, tiles and technical rows from a
// real status, start and stop of a real child through the button, the LAN box after a daemon restart, the
// start-at-login switch and the removal confirmation with a stand-in for systemctl.
Item {
    id: page
    width: 1000
    height: 1100

    Component {
        id: tabComponent
        StatusTab {
            anchors.fill: parent
        }
    }

    SignalSpy {
        id: finished
        signalName: "actionFinished"
    }

    TestCase {
        name: "StatusTab"
        when: windowShown

        function makeTab(model) {
            const tab = createTemporaryObject(tabComponent, page, { state: model })
            verify(tab)
            finished.clear()
            finished.target = tab.controller
            return tab
        }
        function child(tab, name) {
            const item = findChild(tab, name)
            verify(item, name)
            return item
        }
        function button(tab) { return child(tab, "startStopLoader").item }
        // One poll, to its end.
        function refreshOnce(model) {
            const before = testSupport.refreshesDone()
            testSupport.refresh(model)
            tryVerify(() => testSupport.refreshesDone() > before, 30000, "the poll ended")
        }
        function waitForAction(count) {
            tryVerify(() => finished.count >= count, 30000, "action " + count + " finished")
        }
        function healthy(port) { return testSupport.call(port, "GET", "/healthz").status === 200 }
        function press(tab) {
            const b = button(tab)
            mouseClick(b)
        }

        function test_aStoppedDaemon() {
            const model = testSupport.newModel(testSupport.closedPort())
            const tab = makeTab(model)
            refreshOnce(model)
            refreshOnce(model)
            compare(model.phase.name, "stopped")
            compare(child(tab, "tabTitle").text, "Your server is stopped.")
            compare(child(tab, "tabLead").text,
                    "Start it whenever you need it. The Brevon app launches in the background and the tray icon stays visible.")
            compare(child(tab, "phaseLabel").text, "STOPPED")
            compare(String(child(tab, "phaseLabel").color), String(Palette.muted))
            compare(child(tab, "phaseDetail").text, "The background service is not running.")
            compare(button(tab).text, "Start server")
            compare(button(tab).symbol, "play.fill")
            for (const name of ["endpoints", "tiles", "technicalCard"]) compare(child(tab, name).visible, false, name)
            compare(child(tab, "startAtLoginCard").visible, true)
            compare(child(tab, "startAtLoginCard").subtitle,
                    "Currently off. You'll start the server manually from this tab.")
            compare(child(tab, "startError").visible, false)
        }

        function test_aRunningDaemonsEndpointsTilesAndTechnicalRows() {
            const port = testSupport.startDaemon()
            const model = testSupport.newModel(port)
            const tab = makeTab(model)
            refreshOnce(model)
            tryVerify(() => model.phase.name === "running", 15000)
            compare(child(tab, "tabTitle").text, "Your Brevon server is live.")
            compare(child(tab, "phaseLabel").text, "RUNNING")
            compare(String(child(tab, "phaseLabel").color), String(Palette.ok))
            verify(/^(Uptime · \d+h \d+m|PID \d+)$/.test(child(tab, "phaseDetail").text), child(tab, "phaseDetail").text)
            compare(button(tab).text, "Stop server")

            const local = child(tab, "endpointLocalhost")
            compare(local.url, "http://127.0.0.1:" + port + "/v1")
            verify(!local.dashed && !local.muted)
            const lan = child(tab, "endpointLAN")
            compare(lan.url, "disabled · enable in Network tab")
            verify(lan.dashed && lan.muted)

            compare(child(tab, "tileModel").value, "Not loaded")
            compare(child(tab, "tileHardware").value.length > 0, true)
            verify(/^\d+ GB · .+/.test(child(tab, "tileHardware").detail), child(tab, "tileHardware").detail)
            compare(child(tab, "tileConcurrency").label, "Concurrency")

            const details = child(tab, "technicalDetails")
            compare(details.isExpanded, false)
            mouseClick(child(details, "disclosureHeader"))
            compare(tab.controller.showTechnical, true)
            const rows = tab.controller.technicalRows
            compare(rows[0].label, "PID")
            compare(rows[0].value, String(model.status.pid))
            compare(rows[rows.length - 1].label, "Server version")
            compare(rows[rows.length - 1].value, model.status.serverVersion)
            verify(rows.some(row => row.label === "State directory" && row.value === model.status.stateDirectory))
            verify(!rows.some(row => row.label === "Model SHA-256"), "no model runs")
        }

        function test_aRunningModelFillsTheModelTileAndRows() {
            const sha = "0123abcd".repeat(8)
            const model = testSupport.newModel(testSupport.startStatusReplay({
                id: "brevon", aliases: ["brevon-p5-0123abcd"], productionAlias: "brevon-p5-0123abcd",
                modelSha256: sha, manifestPipelineVersion: 5, stagedBundlePath: "/nonexistent/staged",
                importedAt: "2026-01-01T00:00:00.000Z"
            }))
            const tab = makeTab(model)
            refreshOnce(model)
            tryVerify(() => model.phase.name === "running", 15000)
            compare(child(tab, "tileModel").value, "brevon-p5-0123abcd")
            const rows = tab.controller.technicalRows
            const labels = rows.map(row => row.label)
            compare(labels.slice(0, 4), ["PID", "Pipeline version", "Model SHA-256", "State directory"])
            compare(rows[1].value, "5")
            compare(rows[2].value, sha.substring(0, 32) + "…")
            verify(rows[2].copyable)
        }

        function test_startAndStopARealChild() {
            const model = testSupport.newChildModel()
            const port = testSupport.portOf(model)
            const tab = makeTab(model)
            waitForAction(1)  // the switch's sync on showing
            refreshOnce(model)
            refreshOnce(model)
            compare(model.phase.name, "stopped")
            compare(button(tab).text, "Start server")

            press(tab)
            waitForAction(2)
            compare(tab.controller.startError, "")
            verify(model.process.isRunning, testSupport.daemonErrors(model))
            // The controller runs the daemon, so the button offers Stop whatever the first poll found.
            compare(button(tab).text, "Stop server")
            tryVerify(() => healthy(port), 30000, "the child answers")
            if (model.phase.name !== "running") refreshOnce(model)
            compare(model.phase.name, "running")

            press(tab)
            waitForAction(3)
            verify(!model.process.isRunning)
            compare(healthy(port), false)
            if (model.phase.name !== "stopped") refreshOnce(model)
            compare(model.phase.name, "stopped")
            compare(button(tab).text, "Start server")
        }

        function test_aDaemonThatRejectsThePasswordStillOffersStop() {
            const model = testSupport.newChildModel({ daemonPassword: "another-password" })
            const port = testSupport.portOf(model)
            const tab = makeTab(model)
            waitForAction(1)
            press(tab)
            waitForAction(2)
            tryVerify(() => healthy(port), 30000, "the child answers")
            refreshOnce(model)
            compare(model.phase.name, "unauthenticated")
            compare(String(child(tab, "phaseLabel").color), String(Palette.warn))
            compare(button(tab).text, "Stop server")
            press(tab)
            waitForAction(3)
            compare(healthy(port), false)
            compare(button(tab).text, "Start server")
        }

        function test_theLANBoxAfterLANIsEnabledAndTheDaemonRestarts() {
            const model = testSupport.newChildModel()
            const port = testSupport.portOf(model)
            const tab = makeTab(model)
            waitForAction(1)
            press(tab)
            waitForAction(2)
            tryVerify(() => healthy(port), 30000, "the child answers")
            refreshOnce(model)
            compare(model.phase.name, "running")
            verify(child(tab, "endpointLAN").dashed && child(tab, "endpointLAN").muted)

            compare(testSupport.call(port, "PUT", "/admin/network", JSON.stringify({ lanEnabled: true })).status, 200)
            press(tab)
            waitForAction(3)
            refreshOnce(model)
            compare(model.phase.name, "stopped")
            press(tab)
            waitForAction(4)
            tryVerify(() => healthy(port), 30000, "the restarted child answers")
            refreshOnce(model)
            compare(model.phase.name, "running")
            const lan = child(tab, "endpointLAN")
            compare(lan.url, "http://" + testSupport.machineHostName() + ":" + port + "/v1")
            verify(!lan.dashed && !lan.muted)
            compare(child(tab, "endpointLocalhost").url, "http://127.0.0.1:" + port + "/v1")
            press(tab)
            waitForAction(5)
        }

        function test_aFailedDirectStartSaysToRerunSetup() {
            const model = testSupport.newChildModel({ noDaemon: true })
            const tab = makeTab(model)
            waitForAction(1)
            press(tab)
            waitForAction(2)
            const error = tab.controller.startError
            verify(error.startsWith("brevon-server binary not found at "), error)
            verify(error.endsWith(". Reinstall Brevon Halcyra. Re-run setup from Diagnostics → Re-run setup."), error)
            compare(child(tab, "startError").visible, true)
            compare(String(child(tab, "startError").color), String(Palette.danger))
        }

        function test_aFailedSwitchChangeGoesBackToTheServicesState() {
            const model = testSupport.newChildModel({ failingVerb: "enable" })
            const tab = makeTab(model)
            waitForAction(1)
            const toggle = child(tab, "startAtLoginSwitch")
            compare(toggle.checked, false)
            mouseClick(toggle)
            compare(toggle.checked, true)
            waitForAction(2)
            compare(tab.controller.startError, "Could not start the background service: systemctl enable exited 1")
            verify(testSupport.serviceCalls(model).some(call => call.startsWith("--user enable --now ")))
            // The service is not enabled, so the switch goes back off.
            compare(toggle.checked, false)
            compare(tab.controller.startAtLogin, false)
            compare(child(tab, "removeButton").visible, false)
        }

        function test_theRemovalDialogsCancelChangesNothingAndRemoveUnregisters() {
            const model = testSupport.newChildModel({ serviceEnabled: true })
            const tab = makeTab(model)
            waitForAction(1)
            const toggle = child(tab, "startAtLoginSwitch")
            compare(toggle.checked, true)
            compare(child(tab, "startAtLoginCard").subtitle,
                    "Your session will start the Brevon server every time you sign in.")
            const remove = child(tab, "removeButton")
            verify(remove.visible)
            compare(remove.text, "Remove background service…")
            const dialog = child(tab, "removeConfirm")
            compare(dialog.title, "Stop Brevon Halcyra and remove its background service?")
            const callsBefore = testSupport.serviceCalls(model)

            mouseClick(remove)
            tryVerify(() => dialog.opened)
            compare(tab.controller.showRemoveConfirm, true)
            mouseClick(child(dialog.contentItem, "confirmCancel"))
            tryVerify(() => !dialog.visible)
            compare(tab.controller.showRemoveConfirm, false)
            wait(200)
            compare(finished.count, 1)
            compare(testSupport.serviceCalls(model), callsBefore)
            compare(toggle.checked, true)
            verify(remove.visible)
            compare(tab.controller.startError, "")

            mouseClick(remove)
            tryVerify(() => dialog.opened)
            mouseClick(child(dialog.contentItem, "confirmAction"))
            waitForAction(2)
            verify(testSupport.serviceCalls(model).some(call => call.startsWith("--user disable --now ")))
            compare(tab.controller.startError, "")
            compare(toggle.checked, false)
            compare(tab.controller.serviceEnabled, false)
            verify(!remove.visible)
        }
    }
}
