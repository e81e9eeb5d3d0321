import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The first-run wizard's shell in the root view: opening at welcome, the rail's looks and jumps, Return on
// the default action, fresh step views, the minimum layout and the scrolling content column.
Item {
    id: page
    width: 1040
    height: 700

    Component {
        id: wizardComponent
        FirstRunWizardView {
            anchors.fill: parent
        }
    }
    Component {
        id: rootComponent
        RootView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "WizardShell"
        when: windowShown

        function initTestCase() {
            // Return reaches the wizard through a window shortcut, which needs the window active.
            page.Window.window.requestActivate()
            tryVerify(() => page.Window.window.active)
        }

        function makeWizard() {
            const model = testSupport.newModel(testSupport.closedPort(), false)
            const root = createTemporaryObject(rootComponent, page, { state: model })
            verify(root)
            compare(root.view.objectName, "firstRunWizard")
            return root.view
        }
        function row(wizard, index) { return findChild(wizard, "railRow" + index) }
        function states(wizard) {
            const list = []
            for (let i = 0; i < 5; ++i) list.push(row(wizard, i).rowState)
            return list
        }

        function test_aFreshInstallOpensAtWelcome() {
            const wizard = makeWizard()
            compare(wizard.step, "welcome")
            compare(states(wizard), ["active", "upcoming", "upcoming", "upcoming", "upcoming"])
            const titles = ["Welcome", "Computer readiness", "Admin password", "Set up & start", "You're set"]
            for (let i = 0; i < 5; ++i) {
                compare(findChild(row(wizard, i), "badgeNumber").text, String(i + 1))
                compare(findChild(row(wizard, i), "rowTitle").text, titles[i])
                compare(findChild(row(wizard, i), "badgeCheck").visible, false)
            }
            compare(findChild(row(wizard, 0), "rowTitle").font.weight, Font.DemiBold)
            compare(String(findChild(row(wizard, 1), "rowTitle").color), String(Palette.slate))
            compare(findChild(wizard, "welcomePlan") !== null, true)
            compare(findChild(findChild(wizard, "planCard0"), "planNumber").text, "1")
            compare(findChild(findChild(wizard, "planCard1"), "planNumber").text, "2")
        }

        function test_returnRunsTheEnabledDefaultActionAndTheRailJumpsBackOnly() {
            const wizard = makeWizard()
            keyClick(Qt.Key_Return)
            compare(wizard.step, "readiness")
            wizard.controller.advance()
            compare(wizard.step, "adminSecret")
            const shown = wizard.stepView
            for (const later of [3, 4, 2]) {
                mouseClick(row(wizard, later))
                compare(wizard.step, "adminSecret", "row " + later)
                verify(wizard.stepView === shown, "row " + later)
            }
            mouseClick(row(wizard, 1))
            compare(wizard.step, "readiness")
            mouseClick(row(wizard, 0))
            compare(wizard.step, "welcome")
        }

        function test_onTheLastStepTheEarlierRowsAreDone() {
            const wizard = makeWizard()
            for (let i = 0; i < 4; ++i) wizard.controller.advance()
            compare(wizard.step, "done")
            compare(states(wizard), ["done", "done", "done", "done", "active"])
            for (let i = 0; i < 4; ++i) {
                compare(findChild(row(wizard, i), "badgeCheck").visible, true)
                compare(String(findChild(row(wizard, i), "badge").color), String(Palette.ok))
            }
            compare(findChild(row(wizard, 4), "badgeNumber").visible, true)
            wizard.controller.advance()
            compare(wizard.step, "done")
        }

        function test_aStepShownAgainIsMadeAnew() {
            const wizard = makeWizard()
            wizard.controller.advance()
            const first = wizard.stepView
            wizard.controller.back()
            wizard.controller.advance()
            verify(wizard.stepView !== first)
        }

        function test_neverLaidOutBelowTheMinimumAndTheContentScrollsUnderAStillRail() {
            const wizard = makeWizard()
            compare([wizard.minimumWidth, wizard.minimumHeight], [920, 620])
            page.width = 500
            page.height = 300
            const content = wizard.content
            const rail = findChild(wizard, "wizardRail")
            verify(content.x + content.width >= 920)
            verify(content.height >= 620)
            verify(rail.height >= 620)
            // A step taller than the column scrolls; the rail stays where it is.
            content.height = 200
            verify(content.contentHeight > content.height)
            const railY = rail.mapToItem(wizard, 0, 0).y
            content.contentY = 100
            compare(content.contentY, 100)
            compare(rail.mapToItem(wizard, 0, 0).y, railY)
            page.width = 1040
            page.height = 700
        }

        function readinessWizard(withModel) {
            const root = testSupport.tempPath("bundles-" + Math.random().toString(36).slice(2))
            if (withModel) testSupport.writeFile(root + "/Applications/BrevonAI.app/Contents/Resources/model.safetensors", "w")
            const model = testSupport.newModel(testSupport.closedPort(), false)
            const wizard = createTemporaryObject(wizardComponent, page, {
                state: model, bundleRoot: root,
                hardwareFacts: { machine: "x86_64", cpuModelName: "Test CPU", cpuFlags: ["avx2", "fma"], cpuCount: 8,
                                 totalMemoryBytes: 32 * 1073741824, osPrettyName: "Debian GNU/Linux 12 (bookworm)" }
            })
            verify(wizard)
            wizard.controller.advance()
            return wizard
        }

        function test_readinessReturnOnlyWhileContinueIsEnabled() {
            const missing = readinessWizard(false)
            compare(findChild(missing.stepView, "bundlePill").label, "Not found")
            compare(findChild(missing.stepView, "browse").visible, true)
            compare(findChild(missing.stepView, "continueButton").enabled, false)
            keyClick(Qt.Key_Return)
            compare(missing.step, "readiness")
        }

        function test_readinessReturnWithTheModelFound() {
            const found = readinessWizard(true)
            compare(findChild(found.stepView, "bundlePill").label, "Ready")
            keyClick(Qt.Key_Return)
            compare(found.step, "adminSecret")
        }

        function test_readinessBackAndReturnChecksAndProbesAgain() {
            const wizard = readinessWizard(true)
            tryVerify(() => wizard.stepView.controller.hasHardware)
            compare(findChild(wizard.stepView, "hardwareCard").title, "Test CPU")
            compare(findChild(wizard.stepView, "hardwareTile2").detail, "AVX2 + FMA \u00B7 pro")
            wizard.controller.back()
            wizard.controller.advance()
            const card = findChild(wizard.stepView, "hardwareCard")
            compare(card.title, "Checking hardware\u2026")
            compare(findChild(wizard.stepView, "bundlePill").label, "Ready")
            tryCompare(card, "title", "Test CPU")
        }

        function test_aRunningDaemonDisablesStartAndEnablesContinue() {
            const model = testSupport.newModelWithDaemon(testSupport.closedPort(), "exec sleep 60")
            testSupport.launchDaemon(model)
            const wizard = createTemporaryObject(wizardComponent, page, { state: model })
            for (let i = 0; i < 3; ++i) wizard.controller.advance()
            const start = findChild(wizard.stepView, "startButton")
            compare(start.text, "Server is running")
            compare(start.enabled, false)
            compare(findChild(wizard.stepView, "continueButton").enabled, true)
            keyClick(Qt.Key_Return)
            compare(wizard.step, "done")
        }

        function test_backFromSetUpAndForwardGivesFreshStepsWithTheStoredChoice() {
            const wizard = createTemporaryObject(wizardComponent, page,
                                                 { state: testSupport.newModel(testSupport.closedPort(), false) })
            for (let i = 0; i < 3; ++i) wizard.controller.advance()
            const setUp = wizard.stepView
            mouseClick(findChild(setUp, "lanMode"))
            compare(setUp.controller.lanEnabled, true)
            wizard.controller.back()
            const password = wizard.stepView
            tryVerify(() => password.controller.secret.length === 43)
            password.controller.showCustom = true
            password.controller.customSecret = "typed but not saved"
            wizard.controller.advance()
            verify(wizard.stepView !== setUp)
            compare(wizard.stepView.controller.lanEnabled, true)
            compare(findChild(wizard.stepView, "lanMode").isOn, true)
            wizard.controller.back()
            verify(wizard.stepView !== password)
            compare(wizard.stepView.controller.showCustom, false)
            compare(wizard.stepView.controller.customSecret, "")
        }

        function test_finishShowsTheMainWindow() {
            const wizard = makeWizard()
            const root = wizard.parent.parent
            wizard.controller.finish()
            compare(root.view.objectName, "mainWindowView")
        }
    }
}
