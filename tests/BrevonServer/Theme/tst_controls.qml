import BrevonServer.Theme
import QtQuick
import QtTest

// Buttons, the switch and the text inputs.
TestCase {
    id: testCase
    name: "Controls"
    width: 600
    height: 400
    visible: true
    when: windowShown

    Component {
        id: primaryComponent
        HalcyraButtonStyle {}
    }
    Component {
        id: ghostComponent
        GhostButtonStyle {}
    }

    function test_buttonLabelAndPadding_data() {
        return [
            { tag: "primary regular", primary: true, size: "regular", h: 16, v: 9, label: 12 },
            { tag: "primary large", primary: true, size: "large", h: 22, v: 12, label: 13.5 },
            { tag: "primary small", primary: true, size: "small", h: 12, v: 6, label: 11 },
            { tag: "ghost regular", primary: false, size: "regular", h: 14, v: 7, label: 12.5 },
            { tag: "ghost large", primary: false, size: "large", h: 18, v: 9, label: 13.5 },
            { tag: "ghost small", primary: false, size: "small", h: 10, v: 5, label: 11.5 },
        ]
    }

    function test_buttonLabelAndPadding(data) {
        const button = createTemporaryObject(data.primary ? primaryComponent : ghostComponent, testCase,
                                             { text: "Save Usage csv", size: data.size })
        const text = findChild(button, "buttonText")
        compare(text.text, data.primary ? "SAVE USAGE CSV" : "Save Usage csv")
        fuzzyCompare(TypeScale.designSize(text.font), data.label, 0.001)
        compare(text.font.weight, data.primary ? Font.ExtraBold : Font.DemiBold)
        const label = findChild(button, "buttonLabel")
        compare(button.width - label.width, 2 * data.h)
        compare(button.height - label.height, 2 * data.v)
        compare(findChild(button, "buttonBackground").radius, 8)
    }

    function test_pressedLook_data() {
        return [
            { tag: "primary", primary: true, opacity: 0.88, scale: 0.98 },
            { tag: "ghost", primary: false, opacity: 0.72, scale: 1 },
        ]
    }

    function test_pressedLook(data) {
        const button = createTemporaryObject(data.primary ? primaryComponent : ghostComponent, testCase,
                                             { text: "Go" })
        mousePress(button)
        tryCompare(button, "opacity", data.opacity)
        compare(button.scale, data.scale)
        mouseRelease(button)
        tryCompare(button, "opacity", 1)
        compare(button.scale, 1)
    }

    function test_dangerGhostIsRedAndTinted() {
        const plain = createTemporaryObject(ghostComponent, testCase, { text: "Delete" })
        const danger = createTemporaryObject(ghostComponent, testCase, { text: "Delete", danger: true })
        compare(String(findChild(danger, "buttonText").color), String(Palette.danger))
        compare(String(findChild(plain, "buttonText").color), String(Palette.ink))
        compare(findChild(danger, "buttonBackground").borderColor, Palette.withOpacity(Palette.danger, 0.32))
        compare(findChild(plain, "buttonBackground").borderColor, Palette.withOpacity(Palette.ink, 0.18))
        compare(findChild(danger, "buttonBackground").overlays.length, 1)
        compare(findChild(plain, "buttonBackground").overlays.length, 0)
    }

    SignalSpy {
        id: clickSpy
        signalName: "clicked"
    }

    function test_keyboardActivatesButtons_data() {
        return [
            { tag: "space", key: Qt.Key_Space },
            { tag: "return", key: Qt.Key_Return },
        ]
    }

    function test_keyboardActivatesButtons(data) {
        const button = createTemporaryObject(primaryComponent, testCase, { text: "Go" })
        clickSpy.clear()
        clickSpy.target = button
        button.forceActiveFocus()
        keyClick(data.key)
        compare(clickSpy.count, 1)
    }

    Component {
        id: switchComponent
        HalcyraSwitchStyle {
            text: "Start at login"
        }
    }

    function test_switchKnobMovesWhenTheValueChangesInCode() {
        const toggle = createTemporaryObject(switchComponent, testCase)
        const knob = findChild(toggle, "switchKnob")
        compare(toggle.width, 38)
        compare(toggle.height, 22)
        compare(knob.x, 2)
        compare(knob.y, 2)
        toggle.checked = true
        verify(knob.x < 18, "animated, not jumped")
        tryCompare(knob, "x", 18)
        tryCompare(findChild(toggle, "switchOnFill"), "opacity", 1)
        toggle.checked = false
        tryCompare(knob, "x", 2)
    }

    function test_switchFlipsOnClickAndShowsNoLabel() {
        const toggle = createTemporaryObject(switchComponent, testCase)
        mouseClick(toggle)
        compare(toggle.checked, true)
        mouseClick(toggle)
        compare(toggle.checked, false)
        compare(toggle.contentItem, null)
        compare(toggle.implicitWidth, 38)
    }

    Component {
        id: editorComponent
        BVTextEditor {
            width: 300
            minHeight: 120
        }
    }

    function test_editorIsNeverShorterThanMinHeight_data() {
        return [
            { tag: "empty", text: "", grows: false },
            { tag: "one line", text: "Answer briefly.", grows: false },
            { tag: "many lines", text: "line\n".repeat(20), grows: true },
        ]
    }

    function test_editorIsNeverShorterThanMinHeight(data) {
        const editor = createTemporaryObject(editorComponent, testCase, { text: data.text })
        if (data.grows)
            verify(editor.height > 120)
        else
            compare(editor.height, 120)
        compare(editor.textArea.padding, 8)
    }

    Component {
        id: fieldComponent
        BVTextFieldStyle {}
    }

    function test_fieldFontsAndPadding_data() {
        return [
            { tag: "default", monospaced: false, size: 13, weight: Font.Normal },
            { tag: "monospaced", monospaced: true, size: 12.5, weight: Font.Medium },
        ]
    }

    function test_fieldFontsAndPadding(data) {
        const field = createTemporaryObject(fieldComponent, testCase, { monospaced: data.monospaced })
        fuzzyCompare(TypeScale.designSize(field.font), data.size, 0.001)
        compare(field.font.weight, data.weight)
        compare([field.leftPadding, field.rightPadding, field.topPadding, field.bottomPadding], [10, 10, 7, 7])
        compare(findChild(field, "fieldBackground").radius, 7)
        // Focus changes nothing of the look.
        const border = findChild(field, "fieldBackground").borderColor
        field.forceActiveFocus()
        verify(field.activeFocus)
        compare(findChild(field, "fieldBackground").borderColor, border)
    }
}
