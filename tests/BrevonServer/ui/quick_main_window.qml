import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The root view and the main window against real daemons: subtitle and pinned block from the status, the
// sidebar's rows and looks, the wizard-or-window switch and the minimum sizes.
Item {
    id: page
    width: 1040
    height: 700

    Component {
        id: rootComponent
        RootView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "MainWindow"
        when: windowShown

        function makeRoot(model) {
            const root = createTemporaryObject(rootComponent, page, { state: model })
            verify(root)
            return root
        }
        function row(root, index) { return findChild(root, "sidebarRow" + index) }

        function test_noStatusShowsADashAndNoPinnedBlock() {
            const model = testSupport.newModel(testSupport.closedPort())
            const root = makeRoot(model)
            testSupport.refresh(model)
            testSupport.refresh(model)
            tryVerify(() => model.phase.name === "stopped", 10000)
            compare(findChild(root, "windowSubtitle").text, "\u2014")
            compare(findChild(root, "pinnedBlock").visible, false)
        }

        function test_sevenRowsInOrderStatusActiveAndActiveWinsOverHover() {
            const root = makeRoot(testSupport.newModel(testSupport.closedPort()))
            const titles = ["Status", "API Keys", "Models", "Logs", "Network", "Updates", "Diagnostics"]
            for (let i = 0; i < titles.length; ++i) {
                compare(findChild(row(root, i), "rowTitle").text, titles[i])
                compare(row(root, i).isActive, i === 0, titles[i])
            }
            verify(!row(root, 7))
            const looks = [
                { hover: 0, expect: ["active", "plain"] },
                { hover: 1, expect: ["active", "hover"] },
            ]
            for (const look of looks) {
                mouseMove(row(root, look.hover), 20, 10)
                tryVerify(() => row(root, look.hover).isHovered)
                compare(row(root, 0).look, look.expect[0], "hover " + look.hover)
                compare(row(root, 1).look, look.expect[1], "hover " + look.hover)
            }
            compare(findChild(row(root, 0), "activeBar").visible, true)
            compare(findChild(row(root, 1), "activeBar").visible, false)
        }

        function runningModel(alias) {
            return {
                id: "brevon", aliases: [alias], productionAlias: alias,
                modelSha256: "0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd0123abcd",
                manifestPipelineVersion: 5, stagedBundlePath: "/nonexistent/staged",
                importedAt: "2026-01-01T00:00:00.000Z"
            }
        }

        function test_aRunningModelShowsThePinnedBlockAndTheVersion() {
            const aliases = ["brevon-p5-0123abcd", "brevon-production-" + "a".repeat(60) + "-tail"]
            for (const alias of aliases) {
                const model = testSupport.newModel(testSupport.startStatusReplay(runningModel(alias)))
                const root = makeRoot(model)
                testSupport.refresh(model)
                tryVerify(() => model.phase.name === "running", 15000)
                verify(model.status.serverVersion.length > 0)
                compare(findChild(root, "windowSubtitle").text, model.status.serverVersion)
                compare(findChild(root, "pinnedBlock").visible, true)
                const text = findChild(root, "pinnedModelText")
                compare(text.text, alias)
                // One line, cut in the middle when too long for the sidebar.
                verify(text.height < 20)
                compare(text.truncated, alias.length > 30, alias)
            }
        }

        function test_theFirstRunFlagSwitchesViewsAndTheMinimumSize() {
            const model = testSupport.newModel(testSupport.closedPort())
            const root = makeRoot(model)
            mouseClick(row(root, 2))
            compare(root.view.selection, 2)
            compare(root.view.tabView.objectName, "modelsTab")
            compare([root.minimumWidth, root.minimumHeight], [880, 580])

            model.hasCompletedFirstRun = false
            compare(root.view.objectName, "firstRunWizard")
            compare(root.view.step, "welcome")
            compare([root.minimumWidth, root.minimumHeight], [920, 620])

            model.hasCompletedFirstRun = true
            compare(root.view.objectName, "mainWindowView")
            compare(root.view.selection, 0)
            verify(findChild(root.view, "sidebarRow0").isActive)
            compare(root.view.tabView.objectName, "statusTab")
        }

        function test_aSelectedTabIsMadeAnew() {
            const root = makeRoot(testSupport.newModel(testSupport.closedPort()))
            const first = root.view.tabView
            mouseClick(row(root, 1))
            mouseClick(row(root, 0))
            verify(root.view.tabView !== first)
            // A second click on the selected row changes nothing.
            const second = root.view.tabView
            mouseClick(row(root, 0))
            verify(root.view.tabView === second)
        }
    }
}
