import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The wizard's password and finishing steps as a person meets them: the clipboard (read back with xclip)
// only after Copy, Regenerate resetting "Copied", the own-password notices, Return only while Save is
// enabled; the first key's Copy and Return finishing at any time.
Item {
    id: page
    width: 1040
    height: 760

    Component {
        id: wizardComponent
        FirstRunWizardView {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "WizardSteps"
        when: windowShown

        function initTestCase() {
            // Return reaches the wizard through a window shortcut, which needs the window active.
            page.Window.window.requestActivate()
            tryVerify(() => page.Window.window.active)
        }

        function clipboard() {
            return testSupport.readClipboardWithXclip()
        }
        function makeWizard(port, step) {
            const model = testSupport.newModel(port, false)
            const wizard = createTemporaryObject(wizardComponent, page, { state: model })
            verify(wizard)
            for (let i = 0; i < step; ++i) wizard.controller.advance()
            return wizard
        }

        function test_copyOnlyOnClickAndRegenerateResetsCopied() {
            testSupport.setClipboardText("before the step")
            const wizard = makeWizard(testSupport.closedPort(), 2)
            const step = wizard.stepView
            tryVerify(() => step.controller.secret.length === 43)
            compare(findChild(step, "secretField").text, step.controller.secret)
            compare(clipboard(), "before the step")
            const copy = findChild(step, "copyButton")
            compare(copy.text, "Copy")
            mouseClick(copy)
            compare(copy.text, "Copied")
            compare(clipboard(), step.controller.secret)
            const copied = step.controller.secret
            mouseClick(findChild(step, "regenerateButton"))
            verify(step.controller.secret !== copied)
            compare(copy.text, "Copy")
            compare(clipboard(), copied)
        }

        function test_ownPasswordNoticesAndReturnOnlyWhileSaveIsEnabled() {
            const wizard = makeWizard(testSupport.closedPort(), 2)
            const step = wizard.stepView
            tryVerify(() => step.controller.secret.length === 43)
            mouseClick(findChild(step, "disclosureHeader"))
            tryVerify(() => step.controller.showCustom)
            // The section opens over 0.18 s; its fields are shown once it has.
            const reveal = findChild(step, "disclosureContent")
            tryVerify(() => reveal.height > 0 && reveal.height === reveal.children[0].height)
            const first = findChild(step, "customSecretField")
            const confirm = findChild(step, "customConfirmField")
            const notice = findChild(step, "mismatchNotice")
            // A confirmation without a first entry: no notice.
            confirm.forceActiveFocus()
            keyClick(Qt.Key_A)
            compare(notice.visible, false)
            compare(findChild(step, "saveButton").enabled, false)
            keyClick(Qt.Key_Return)
            compare(wizard.step, "adminSecret")
            confirm.clear()
            step.controller.customConfirm = ""
            // The first entry filled and the two differ: the notice.
            first.forceActiveFocus()
            for (let i = 0; i < 16; ++i) keyClick(Qt.Key_B)
            compare(step.controller.customSecret, "bbbbbbbbbbbbbbbb")
            compare(notice.visible, true)
            confirm.forceActiveFocus()
            for (let i = 0; i < 16; ++i) keyClick(Qt.Key_B)
            compare(notice.visible, false)
            compare(findChild(step, "saveButton").enabled, true)
            keyClick(Qt.Key_Return)
            tryCompare(wizard, "step", "setupAndStart")
        }

        function test_aLeadingSpaceIsRefusedWithTheRule() {
            const wizard = makeWizard(testSupport.closedPort(), 2)
            const step = wizard.stepView
            step.controller.showCustom = true
            step.controller.customSecret = " " + "c".repeat(16)
            step.controller.customConfirm = " " + "c".repeat(16)
            const problem = findChild(step, "customProblem")
            compare(problem.visible, true)
            compare(problem.text, "The password cannot begin or end with a space or a line break.")
            compare(findChild(step, "saveButton").enabled, false)
        }

        function test_theFirstKeysCopyAndReturnFinishing() {
            testSupport.setClipboardText("before the key")
            const wizard = makeWizard(testSupport.startDaemon(), 4)
            const step = wizard.stepView
            tryVerify(() => step.controller.hasKey && !step.controller.creating, 20000)
            compare(clipboard(), "before the key")
            compare(findChild(step, "keyLabel").text, "First key")
            mouseClick(findChild(step, "copyKeyButton"))
            compare(clipboard(), step.controller.keyToken)
            verify(findChild(step, "smokeCommand").text.indexOf("Bearer " + step.controller.keyToken) > 0)
            compare(findChild(step, "firstKeyCard").visible, false)
            keyClick(Qt.Key_Return)
            compare(wizard.state.hasCompletedFirstRun, true)
        }

        function test_returnFinishesBeforeAKeyExists() {
            const wizard = makeWizard(testSupport.closedPort(), 4)
            keyClick(Qt.Key_Return)
            compare(wizard.state.hasCompletedFirstRun, true)
        }
    }
}
