import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The Diagnostics tab against a real daemon and the harness's keyring: the bundle and its reveal, the admin
// password's rule, save and clear, the keyring pill, the files and the re-run confirmation.
Item {
    id: page
    width: 1000
    height: 1300

    Component {
        id: tabComponent
        DiagnosticsTab {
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
        name: "DiagnosticsTab"
        when: windowShown

        function makeTab(model) {
            const tab = createTemporaryObject(tabComponent, page, { state: model })
            verify(tab)
            return tab
        }
        function child(tab, name) {
            const found = findChild(tab, name)
            verify(found, name)
            return found
        }
        function fileButton(tab, row) { return findChild(child(tab, row), "fileButton") }
        function typePassword(tab, text) {
            const field = child(tab, "passwordField")
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (const c of text) keyClick(c)
        }
        function polled(model) {
            testSupport.refresh(model)
            tryVerify(() => model.phase.name === "running", 15000)
        }

        function test_withoutAStatusTheStateDirectoryIsAQuestionMarkAndItsButtonDoesNothing() {
            const tab = makeTab(testSupport.newModel(testSupport.closedPort()))
            compare(findChild(child(tab, "stateDirectoryRow"), "filePath").text, "?")
            compare(fileButton(tab, "stateDirectoryRow").text, "Show in file manager")
            const before = tabSupport.shownItems().length
            mouseClick(fileButton(tab, "stateDirectoryRow"))
            wait(300)
            compare(tabSupport.shownItems().length, before)
        }

        function test_theBundleCarriesTheCheckboxAndIsRevealed() {
            verify(tabSupport.fileManagerOnBus())
            const model = testSupport.newModel(testSupport.startDaemon())
            // With the master switch on, the daemon follows the request's flag.
            const put = tabSupport.adminCall(model, "PUT", "/admin/settings/logging", JSON.stringify({
                mode: "audit", retentionDays: 30, includePromptContentsInDiagnostics: true }))
            compare(put.status, 200, put.body)
            polled(model)
            const tab = makeTab(model)
            const rows = [
                { tick: true, message: "Diagnostic bundle created with prompt/response contents included by explicit request." },
                { tick: false, message: "Diagnostic bundle created with prompt/response contents redacted." },
            ]
            for (const row of rows) {
                if (tab.controller.includeContents !== row.tick) {
                    mouseClick(child(tab, "bundleContentsBox"))
                    // Two clicks closer together would be a double click, which no button takes.
                    wait(Qt.styleHints.mouseDoubleClickInterval + 50)
                }
                const before = tabSupport.shownItems().length
                mouseClick(child(tab, "bundleButton"))
                tryVerify(() => child(tab, "statusMessage").text !== "" || child(tab, "errorMessage").text !== "", 20000)
                compare(child(tab, "errorMessage").text, "")
                compare(child(tab, "statusMessage").text, row.message)
                tryVerify(() => tabSupport.shownItems().length === before + 1, 10000)
                const uri = tabSupport.shownItems()[before]
                verify(uri.startsWith("file://") && uri.endsWith(".zip"), uri)
            }
        }

        function test_thePasswordRuleSaveAndClear() {
            const model = testSupport.newModel(testSupport.startDaemon(), true, "", true)
            polled(model)
            const tab = makeTab(model)
            const save = child(tab, "savePasswordButton")
            compare(save.enabled, false)
            compare(child(tab, "passwordProblem").text, "")
            tryCompare(child(tab, "keyringPill"), "label", "Not saved")

            const rules = [
                { text: " leading-space", ok: false, problem: "The password cannot begin or end with a space or a line break." },
                { text: "REPLACE_WITH_secret", ok: false, problem: "The password cannot begin with \"REPLACE_WITH_\"." },
                { text: "p".repeat(15), ok: false, problem: "Use at least 16 characters." },
                { text: "p".repeat(16), ok: true, problem: "" },
            ]
            for (const rule of rules) {
                typePassword(tab, rule.text)
                compare(save.enabled, rule.ok, rule.text)
                compare(child(tab, "passwordProblem").text, rule.problem, rule.text)
            }

            const password = "p".repeat(43)
            typePassword(tab, password)
            verify(save.enabled)
            mouseClick(save)
            tryCompare(child(tab, "statusMessage"), "text", "Saved.", 15000)
            compare(child(tab, "passwordField").text, "")
            compare(tabSupport.secretToolLookup(), password)
            compare(tabSupport.fileMode(tabSupport.adminSecretFile(model)), 0o600)
            compare(tabSupport.fileBytes(tabSupport.adminSecretFile(model)), password)
            tryCompare(child(tab, "keyringPill"), "label", "Saved to keyring")
            compare(child(tab, "keyringPill").kind, "ok")

            mouseClick(child(tab, "clearPasswordButton"))
            tryCompare(child(tab, "keyringPill"), "label", "Not saved", 15000)
            compare(child(tab, "keyringPill").kind, "muted")
            compare(tabSupport.secretToolLookup(), "")
            testSupport.refresh(model)
            tryCompare(model.phase, "label", "Admin password required", 15000)
        }

        function test_theLogRowsOpenTheTwoLogFiles() {
            const model = testSupport.newModel(testSupport.closedPort())
            const tab = makeTab(model)
            const before = tabSupport.openedFiles().length
            mouseClick(fileButton(tab, "serverLogRow"))
            mouseClick(fileButton(tab, "errorLogRow"))
            const opened = tabSupport.openedFiles().slice(before)
            compare(opened.length, 2)
            verify(opened[0].endsWith("/logs/brevon-server.out.log"), opened[0])
            verify(opened[1].endsWith("/logs/brevon-server.err.log"), opened[1])
            compare(findChild(child(tab, "serverLogRow"), "filePath").text, opened[0])
            compare(findChild(child(tab, "errorLogRow"), "filePath").text, opened[1])
        }

        function test_rerunSetupAsksFirst() {
            const model = testSupport.newModel(testSupport.closedPort())
            const root = createTemporaryObject(rootComponent, page, { state: model })
            mouseClick(findChild(root, "sidebarRow6"))
            const tab = root.view.tabView
            compare(tab.objectName, "diagnosticsTab")
            const dialog = child(tab, "rerunConfirm")
            mouseClick(child(tab, "rerunButton"))
            tryCompare(dialog, "opened", true)
            mouseClick(findChild(dialog.contentItem, "confirmCancel"))
            tryCompare(dialog, "visible", false)
            compare(model.hasCompletedFirstRun, true)
            compare(root.view.objectName, "mainWindowView")

            mouseClick(child(tab, "rerunButton"))
            tryCompare(dialog, "opened", true)
            mouseClick(findChild(dialog.contentItem, "confirmAction"))
            tryCompare(root, "showsWizard", true)
            compare(model.hasCompletedFirstRun, false)
            compare(root.view.objectName, "firstRunWizard")
            compare(root.view.step, "welcome")
        }
    }
}
