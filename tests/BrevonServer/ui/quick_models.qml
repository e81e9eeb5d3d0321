import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The Models tab: unreachable and model-less real daemons, a stand-in replaying a real status with a running
// model, stages, a staged update and history patched in, and promote and rollback against a real daemon
// that finds an installed bundle, and against scripted answers.
Item {
    id: page
    width: 1000
    height: 1600

    Component {
        id: tabComponent
        ModelsTab {
            anchors.fill: parent
        }
    }

    SignalSpy {
        id: finished
        signalName: "actionFinished"
    }

    TestCase {
        name: "ModelsTab"
        when: windowShown

        readonly property string sha64: "0123abcd".repeat(8)

        function running(extra) {
            const model = {
                id: "brevon", aliases: ["brevon-p5-0123abcd"], productionAlias: "brevon-p5-0123abcd",
                modelSha256: sha64, manifestPipelineVersion: 5, stagedBundlePath: "/srv/models/0123abcd",
                importedAt: "2026-01-01T00:00:00.000Z"
            }
            return Object.assign(model, extra || {})
        }
        function snapshot(alias, importedAt, extra) {
            return Object.assign({
                id: alias + "-id", alias: alias, modelSha256: sha64, manifestPipelineVersion: 6,
                sourceBundlePath: "/opt/BrevonAI.app/Contents/Resources", stagedBundlePath: "/srv/models/" + alias,
                importedAt: importedAt, checksums: {}
            }, extra || {})
        }
        // A tab over a stand-in whose status is a real daemon's with `patch` merged in, after its first poll.
        function replayTab(patch, answers) {
            const model = testSupport.newModel(tabSupport.startStatusReplay(patch, answers || []))
            const tab = makeTab(model)
            refreshOnce(model)
            tryVerify(() => tab.controller.hasStatus, 15000)
            return tab
        }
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
        function shown(tab, name) { return child(tab, name).visible }
        // The visible delegates named `name` under `item`, in order of their position.
        function children(item, name) {
            const found = []
            const walk = node => {
                const list = node.children || []
                for (let i = 0; i < list.length; ++i) {
                    if (list[i].objectName === name && list[i].visible) found.push(list[i])
                    walk(list[i])
                }
            }
            walk(item)
            return found.sort((a, b) => a.mapToItem(null, 0, 0).y - b.mapToItem(null, 0, 0).y)
        }
        function refreshOnce(model) {
            const before = testSupport.refreshesDone()
            testSupport.refresh(model)
            tryVerify(() => testSupport.refreshesDone() > before, 30000, "the poll ended")
        }
        function press(tab, item) {
            const count = finished.count
            mouseClick(item)
            tryVerify(() => finished.count > count, 30000, "the action ended")
        }
        function banners(tab) {
            return ["successBanner", "errorBanner"].filter(name => shown(tab, name))
        }

        function test_anUnreachableServerShowsOnlyItsCardAndThePreamble() {
            const model = testSupport.newModel(testSupport.closedPort())
            const tab = makeTab(model)
            refreshOnce(model)
            refreshOnce(model)
            compare(child(tab, "tabTitle").text, "Models")
            compare(child(tab, "tabEyebrow").text.toUpperCase(), "ENGINE")
            const card = child(tab, "unreachableCard")
            verify(card.visible)
            compare(card.title, "Server unreachable")
            compare(card.subtitle, "Start the server from the Status tab to inspect model state.")
            for (const name of ["heroCard", "stagedSection", "historyCard", "successBanner", "errorBanner"])
                compare(shown(tab, name), false, name)
            verify(shown(tab, "orgPreambleEditor"))
        }

        function test_aRealDaemonWithoutAModel() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const tab = makeTab(model)
            refreshOnce(model)
            tryVerify(() => tab.controller.hasStatus, 15000)
            compare(shown(tab, "unreachableCard"), false)
            compare(child(tab, "modelName").text, "NO MODEL LOADED")
            compare(child(tab, "healthPill").label, "Not loaded")
            compare(child(tab, "healthPill").kind, "muted")
            compare(shown(tab, "importedLine"), false)
            compare(shown(tab, "technicalDetails"), false)
            compare(shown(tab, "stagedSection"), false)
            compare(shown(tab, "historyCard"), false)
            verify(shown(tab, "orgPreambleEditor"))
        }

        function test_aRunningModelsLineAndTechnicalRows_data() {
            return [
                { tag: "without app version", extra: {}, line: "Imported 2026-01-01T00:00:00.000Z", rows: 4 },
                { tag: "with app version", extra: { sourceAppVersion: "1.6.0" },
                  line: "Imported 2026-01-01T00:00:00.000Z · from Brevon AI 1.6.0", rows: 5 },
            ]
        }
        function test_aRunningModelsLineAndTechnicalRows(data) {
            const tab = replayTab({ model: { running: running(data.extra) } })
            compare(child(tab, "modelName").text, "BREVON-P5-0123ABCD")
            compare(child(tab, "healthPill").label, "Healthy")
            compare(child(tab, "healthPill").kind, "ok")
            compare(child(tab, "importedLine").text, data.line)
            const details = child(tab, "technicalDetails")
            verify(details.visible)
            compare(details.isExpanded, false)
            mouseClick(child(details, "disclosureHeader"))
            compare(tab.controller.showTechnical, true)
            const rows = tab.controller.technicalRows
            compare(rows.length, data.rows)
            compare(rows.map(r => r.label).slice(0, 4), ["Alias", "Pipeline version", "SHA-256", "Staged path"])
            compare(rows[0].value, "brevon-p5-0123abcd")
            compare(rows[1].value, "5")
            compare(rows[2].value, sha64.substring(0, 32) + "…")
            compare(rows[3].value, "/srv/models/0123abcd")
            if (data.rows === 5) compare(rows[4].value, "1.6.0")
            tryVerify(() => children(details, "technicalRow").length === data.rows, 5000, "rows shown")
        }

        function test_aHashOf32IsShownWhole() {
            const sha = "0123abcd".repeat(4)
            const tab = replayTab({ model: { running: running({ modelSha256: sha }) } })
            compare(tab.controller.technicalRows[2].value, sha)
        }

        function test_stagePills_data() {
            const off = { adapterApplied: false, softPromptApplied: false, steeringApplied: false,
                          systemPromptApplied: false }
            return [
                { tag: "all off", stages: off, pills: ["BASE MODEL ONLY"], kinds: ["muted"] },
                { tag: "soft prompt only", stages: Object.assign({}, off, { softPromptApplied: true }),
                  pills: ["BASE MODEL ONLY"], kinds: ["muted"] },
                { tag: "all on", stages: { adapterApplied: true, softPromptApplied: true, steeringApplied: true,
                                           systemPromptApplied: true },
                  pills: ["ADAPTER ✓", "STEERING ✓", "SYSTEM PROMPT ✓"], kinds: ["brand", "brand", "brand"] },
                { tag: "absent", stages: null, pills: [], kinds: [] },
            ]
        }
        function test_stagePills(data) {
            const tab = replayTab({ stages: data.stages, model: { running: running() } })
            compare(shown(tab, "stagePills"), data.pills.length > 0)
            // Items of a hidden row are not visible, so none are found then.
            const pills = children(child(tab, "stagePills"), "stagePill")
            compare(pills.map(p => findChild(p, "pillText").text), data.pills)
            compare(pills.map(p => p.kind), data.kinds)
        }

        function test_aStagedUpdateWithEmptyHistory() {
            const tab = replayTab({
                model: { running: running(), restartRequired: false,
                         pinState: { stagedUpdate: snapshot("brevon-p6-4567", "2026-02-01T10:00:00Z"), previous: [] } }
            })
            verify(shown(tab, "stagedSection"))
            compare(child(tab, "stagedBanner").title, "brevon-p6-4567 is ready to promote")
            compare(child(tab, "stagedBanner").message,
                    "The free Brevon AI app delivered a new model. Promotion is reversible.")
            const card = child(tab, "stagedCard")
            compare(card.title, "brevon-p6-4567 · staged")
            compare(card.subtitle, "imported 2026-02-01T10:00:00Z · pipeline 6")
            compare(shown(tab, "restartBanner"), false)
            const rollBack = child(tab, "rollBackButton")
            verify(rollBack.visible)
            compare(rollBack.enabled, false)
            verify(child(tab, "promoteButton").enabled)
            compare(shown(tab, "historyCard"), false)
        }

        function test_aStagedUpdateFromTheAppNeedingARestart() {
            const tab = replayTab({
                model: { running: running(), restartRequired: true, pinState: {
                    stagedUpdate: snapshot("brevon-p6-4567", "2026-02-01T10:00:00Z", { sourceAppVersion: "1.7.0" }),
                    previous: [snapshot("brevon-p4-89ab", "2025-12-01T08:00:00Z")] } }
            })
            compare(child(tab, "stagedCard").subtitle,
                    "From Brevon AI 1.7.0 · imported 2026-02-01T10:00:00Z · pipeline 6")
            const restart = child(tab, "restartBanner")
            verify(restart.visible)
            compare(restart.title, "Restart required after promoting.")
            compare(restart.kind, "warn")
            verify(child(tab, "rollBackButton").enabled)
        }

        function test_history_data() {
            return [
                { tag: "one", aliases: ["brevon-p4"], pills: ["PREVIOUS"], buttons: 1, dividers: 0 },
                { tag: "three", aliases: ["brevon-p4", "brevon-p3", "brevon-p2"],
                  pills: ["PREVIOUS", "", "FIRST INSTALL"], buttons: 1, dividers: 2 },
            ]
        }
        function test_history(data) {
            const previous = data.aliases.map((alias, i) => snapshot(alias, "2025-1" + i + "-01T00:00:00Z"))
            const tab = replayTab({ model: { running: running(), pinState: { previous: previous } } })
            const card = child(tab, "historyCard")
            verify(card.visible)
            compare(card.title, "Rollback history")
            compare(card.subtitle, "Most recent first. Rollback restores the top entry and asks you to restart.")
            const rows = children(card, "historyRow")
            compare(rows.length, data.aliases.length)
            for (let i = 0; i < rows.length; ++i) {
                compare(findChild(rows[i], "historyAlias").text, data.aliases[i])
                compare(findChild(rows[i], "historyPromoted").text, "Promoted 2025-1" + i + "-01T00:00:00Z")
                const pill = findChild(rows[i], "historyPill")
                compare(pill.visible ? findChild(pill, "pillText").text : "", data.pills[i], "row " + i)
                compare(findChild(rows[i], "rollBackToButton").visible, i === 0, "row " + i)
                const divider = findChild(rows[i], "historyDivider")
                compare(divider.visible, i < rows.length - 1, "row " + i)
                if (divider.visible) {
                    compare(divider.y + divider.height, rows[i].height)
                    compare(String(divider.color), String(Palette.hairline))
                }
            }
            compare(children(card, "rollBackToButton").length, data.buttons)
            compare(children(card, "historyDivider").length, data.dividers)
        }

        function test_rollbackWithoutHistoryAtARealDaemon() {
            const model = testSupport.newModel(tabSupport.startBundleDaemon())
            const tab = makeTab(model)
            refreshOnce(model)
            tryVerify(() => tab.controller.hasStatus, 15000)
            tab.controller.rollback()
            tryVerify(() => finished.count === 1, 30000)
            compare(banners(tab), ["errorBanner"])
            const text = findChild(child(tab, "errorBanner"), "bannerMessage").text
            verify(text.startsWith("Server returned HTTP 400: "), text)
            verify(text.indexOf("no_model_rollback") >= 0, text)
        }

        function test_rollBackToThisAtARealDaemon() {
            const model = testSupport.newModel(tabSupport.startBundleDaemon())
            // Two promotions of the installed bundle: production and one previous record.
            for (let i = 0; i < 2; ++i) compare(tabSupport.adminCall(model, "POST", "/admin/model/promote").status, 200)
            const before = tabSupport.adminCall(model, "GET", "/admin/model").json.pinState
            const tab = makeTab(model)
            refreshOnce(model)
            tryVerify(() => tab.controller.historyRows.length === 1, 15000)
            const button = children(child(tab, "historyCard"), "rollBackToButton")[0]
            press(tab, button)
            compare(banners(tab), ["successBanner"])
            compare(findChild(child(tab, "successBanner"), "bannerMessage").text,
                    "Rolled back. Restart the server for the runtime to load the previous model.")
            const after = tabSupport.adminCall(model, "GET", "/admin/model").json.pinState
            compare(after.production.id, before.previous[0].id)
            compare(after.previous[0].id, before.production.id)
            // The refresh after the success shows the swapped history.
            compare(model.status.model.pinState.previous[0].id, before.production.id)
        }

        function test_promoteAtARealDaemonWithAStagedModel() {
            const port = tabSupport.startStagingDaemon()
            const model = testSupport.newModel(port)
            const tab = makeTab(model)
            refreshOnce(model)
            tryVerify(() => tab.controller.hasStaged, 15000)
            const staged = model.status.model.pinState.stagedUpdate
            verify(tab.controller.hasRunning)
            verify(model.status.model.running.modelSha256 !== staged.modelSha256)
            compare(child(tab, "rollBackButton").enabled, false)
            press(tab, child(tab, "promoteButton"))
            compare(banners(tab), ["successBanner"])
            compare(findChild(child(tab, "successBanner"), "bannerMessage").text,
                    "Promoted. Restart the server for the runtime to load the new model.")
            // The refresh after the success: nothing staged, the earlier model in the history, a restart due.
            compare(tab.controller.hasStaged, false)
            compare(tab.controller.historyRows.length, 1)
            verify(tab.controller.restartRequired)
            compare(model.status.model.pinState.production.modelSha256, staged.modelSha256)

            testSupport.setPort(model, tabSupport.restartStagingDaemon(port))
            refreshOnce(model)
            tryVerify(() => model.status && model.status.model.running
                            && model.status.model.running.modelSha256 === staged.modelSha256, 15000,
                      "the staged model runs after the restart")
            compare(tab.controller.restartRequired, false)
            compare(tab.controller.hasStaged, false)
        }

        function test_outcomesReplaceEachOther_data() {
            return [
                { tag: "success then failure", answers: [{ status: 200 }, { status: 400, body: '{"error":"no"}' }],
                  after: [["successBanner"], ["errorBanner"]] },
                { tag: "failure then success", answers: [{ status: 500, body: "{}" }, { status: 200 }],
                  after: [["errorBanner"], ["successBanner"]] },
            ]
        }
        function test_outcomesReplaceEachOther(data) {
            const previous = [snapshot("brevon-p4", "2025-12-01T00:00:00Z")]
            const tab = replayTab({ model: { running: running(), pinState: {
                stagedUpdate: snapshot("brevon-p6", "2026-02-01T10:00:00Z"), previous: previous } } }, data.answers)
            press(tab, child(tab, "promoteButton"))
            compare(banners(tab), data.after[0])
            if (data.after[0][0] === "successBanner") {
                compare(findChild(child(tab, "successBanner"), "bannerMessage").text,
                        "Promoted. Restart the server for the runtime to load the new model.")
            }
            press(tab, child(tab, "rollBackButton"))
            compare(banners(tab), data.after[1])
            if (data.after[1][0] === "errorBanner") {
                compare(findChild(child(tab, "errorBanner"), "bannerMessage").text,
                        data.answers[1].status === 400 ? 'Server returned HTTP 400: {"error":"no"}'
                                                       : "Server returned HTTP 500: {}")
            } else {
                compare(findChild(child(tab, "successBanner"), "bannerMessage").text,
                        "Rolled back. Restart the server for the runtime to load the previous model.")
            }
        }
    }
}
