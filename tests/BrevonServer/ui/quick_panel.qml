import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The tray panel against real daemons and stand-ins: its sections with and without a status, the copy rows
// and what they copy, the figures, Start/Stop with a child and with the background service, Quit, and the
// hover washes.
Item {
    id: page
    width: 400
    height: 600

    Component {
        id: panelComponent
        MenuBarMenu {}
    }

    TestCase {
        name: "TrayPanel"
        when: windowShown

        function makePanel(model) {
            const panel = createTemporaryObject(panelComponent, page, { state: model })
            verify(panel)
            return panel
        }
        function child(panel, name) {
            const found = findChild(panel, name)
            verify(found, name)
            return found
        }
        function polled(model) {
            testSupport.refresh(model)
            tryVerify(() => model.status !== undefined, 15000)
        }
        function replay(patch) {
            const model = testSupport.newModel(tabSupport.startStatusReplay(patch))
            polled(model)
            return model
        }

        function test_withoutAStatusOnlyTheLabelsAndNotReachable() {
            const model = testSupport.newModel(testSupport.closedPort())
            const panel = makePanel(model)
            testSupport.refresh(model)
            testSupport.refresh(model)
            tryVerify(() => model.phase.name === "stopped", 10000)
            compare(child(panel, "panelStatusLine").text, "Stopped")
            verify(child(panel, "notReachable").visible)
            for (const name of ["copyLocalRow", "copyLANRow", "modelStat", "uptimeStat", "inFlightStat", "updateLine"])
                compare(child(panel, name).visible, false, name)
            for (const name of ["startStopRow", "refreshRow", "openRow", "rerunRow", "quitRow"])
                verify(child(panel, name).visible, name)
            compare(child(panel, "startStopRow").label, "Start server")
            compare(child(panel, "copyLocalRow").shortcut, "Ctrl+L")
            compare(child(panel, "openRow").shortcut, "Ctrl+O")
            compare(child(panel, "quitRow").shortcut, "Ctrl+Q")
        }

        function test_copyRowsFollowTheLANSwitchAndCopyTheEndpoint() {
            const off = makePanel(replay({ bind: { bindPort: 8080, lanEnabled: false } }))
            verify(child(off, "copyLocalRow").visible)
            compare(child(off, "copyLANRow").visible, false)
            compare(child(off, "notReachable").visible, false)
            Clipboard.copy("something before")
            mouseClick(child(off, "copyLocalRow"))
            compare(testSupport.readClipboardWithXclip(), "http://127.0.0.1:8080/v1")

            const on = makePanel(replay({ bind: { bindPort: 8080, lanEnabled: true } }))
            verify(child(on, "copyLocalRow").visible)
            verify(child(on, "copyLANRow").visible)
            verify(child(on, "copyLANRow").y > child(on, "copyLocalRow").y)
            mouseClick(child(on, "copyLANRow"))
            compare(testSupport.readClipboardWithXclip(), "http://" + tabSupport.hostName() + ":8080/v1")
        }

        function test_serverStateRows() {
            const rows = [
                { patch: { uptimeSeconds: 0 }, uptime: "0h 0m" },
                { patch: { uptimeSeconds: 86399 }, uptime: "23h 59m" },
                { patch: { uptimeSeconds: 172800, concurrency: { maxConcurrency: 4, maxQueueDepth: 8, inFlight: 2,
                           queued: 0, totalCompleted: 9, totalRejected: 0 } }, uptime: "48h 0m", inFlight: "2 / 4 max" },
                { patch: { concurrency: null, updater: { channel: "stable", current: "0.5.0", enabled: true,
                           availableUpdate: { version: "0.6.0", publishedAt: "2026-01-31T09:05:00Z",
                                              pkgURL: "https://127.0.0.1/p.deb", pkgSha256: "00", signature: "s" } } },
                  update: "Update available \u00B7 0.6.0" },
            ]
            for (const row of rows) {
                const panel = makePanel(replay(row.patch))
                compare(child(panel, "modelStat").value, "not loaded")
                if (row.uptime) compare(child(panel, "uptimeStat").value, row.uptime)
                compare(child(panel, "inFlightStat").visible, row.inFlight !== undefined, JSON.stringify(row.patch))
                if (row.inFlight) compare(child(panel, "inFlightStat").value, row.inFlight)
                compare(child(panel, "updateLine").visible, row.update !== undefined)
                if (row.update) compare(child(panel, "updateLine").text, row.update)
            }
            const alias = "brevon-production-" + "a".repeat(60) + "-tail"
            const running = { id: "brevon", aliases: [alias], productionAlias: alias, modelSha256: "00",
                              manifestPipelineVersion: 5, stagedBundlePath: "/x", importedAt: "2026-01-01T00:00:00Z" }
            const panel = makePanel(replay({ model: { running: running } }))
            const value = findChild(child(panel, "modelStat"), "statValue")
            compare(child(panel, "modelStat").value, alias)
            verify(value.truncated)
            verify(value.height < 20)
        }

        function test_stopWithAChildStopsTheChild() {
            const model = testSupport.newChildModel()
            const panel = makePanel(model)
            verify(tabSupport.launchChild(model))
            tryVerify(() => model.process.isRunning, 10000)
            tryVerify(() => tabSupport.adminCall(model, "GET", "/healthz").status === 200, 15000)
            polled(model)
            compare(child(panel, "startStopRow").label, "Stop server")
            compare(child(panel, "startStopRow").symbol, "stop.fill")
            mouseClick(child(panel, "startStopRow"))
            tryVerify(() => !model.process.isRunning, 20000)
            compare(child(panel, "startStopRow").label, "Start server")
            tryVerify(() => tabSupport.adminCall(model, "GET", "/healthz").status === 0, 15000)
            verify(testSupport.serviceCalls(model).every(call => call.indexOf("disable") < 0))
        }

        function test_stopWithTheServiceDisablesIt() {
            const model = testSupport.newChildModel({ serviceEnabled: true, serviceActive: true })
            const panel = makePanel(model)
            tabSupport.refreshProcess(model)
            tryVerify(() => model.process.isRunning, 10000)
            compare(child(panel, "startStopRow").label, "Stop server")
            mouseClick(child(panel, "startStopRow"))
            tryVerify(() => testSupport.serviceCalls(model).some(call => call.startsWith("--user disable --now")), 15000)
            tryCompare(child(panel, "startStopRow"), "label", "Start server", 10000)
        }

        function test_startWithoutTheServiceRaisesTheWindowAndStartsNothing() {
            const model = testSupport.newChildModel()
            const panel = makePanel(model)
            let raised = 0
            panel.controller.showWindowRequested.connect(() => ++raised)
            mouseClick(child(panel, "startStopRow"))
            tryVerify(() => raised === 1, 10000)
            wait(300)
            compare(model.process.isRunning, false)
            verify(testSupport.serviceCalls(model).every(call => call.indexOf(" start") < 0 && call.indexOf("enable") < 0),
                   testSupport.serviceCalls(model).join(" | "))
        }

        function test_quitWhileStoppedEndsAtOnce() {
            const model = testSupport.newChildModel({ serviceEnabled: true })
            const panel = makePanel(model)
            let quits = 0
            panel.controller.quitRequested.connect(() => ++quits)
            const calls = testSupport.serviceCalls(model).length
            mouseClick(child(panel, "quitRow"))
            tryVerify(() => quits === 1, 5000)
            compare(testSupport.serviceCalls(model).length, calls)
        }

        function test_hoverWashes() {
            const panel = makePanel(testSupport.newModel(testSupport.closedPort()))
            const rows = [
                { name: "refreshRow", colour: Palette.info, opacity: 0.1 },
                { name: "quitRow", colour: Palette.danger, opacity: 0.12 },
            ]
            for (const row of rows) {
                const item = child(panel, row.name)
                mouseMove(item, 4, 4)
                tryVerify(() => item.hovered)
                compare(item.wash, Palette.withOpacity(row.colour, row.opacity))
                compare(findChild(item, "itemWash").color, item.wash)
                mouseMove(page, 390, 590)
                tryVerify(() => !item.hovered)
                compare(findChild(item, "itemWash").color, Qt.rgba(0, 0, 0, 0))
            }
        }
    }
}
