import BrevonServer.Theme
import QtQuick
import QtTest

// Pills, the phase chip, key/value rows with copying, tiles, banners and endpoint boxes.
TestCase {
    id: testCase
    name: "Values"
    width: 600
    height: 400
    visible: true
    when: windowShown

    Component {
        id: chipComponent
        StatusChip {}
    }

    function test_chipPerPhase_data() {
        return [
            { tag: "unknown", phase: "unknown", message: "", label: "Unknown", kind: "muted" },
            { tag: "probing", phase: "probing", message: "", label: "Checking\u2026", kind: "muted" },
            { tag: "stopped", phase: "stopped", message: "", label: "Stopped", kind: "muted" },
            { tag: "running", phase: "running", message: "", label: "Running", kind: "ok" },
            { tag: "unauthenticated", phase: "unauthenticated", message: "", label: "Admin password required",
              kind: "warn" },
            { tag: "error", phase: "error", message: "HTTP 500", label: "Error: HTTP 500", kind: "bad" },
            { tag: "error without message", phase: "error", message: "", label: "Error: ", kind: "bad" },
        ]
    }

    function test_chipPerPhase(data) {
        const chip = createTemporaryObject(chipComponent, testCase,
                                           { phase: testSupport.phase(data.phase, data.message) })
        compare(findChild(chip, "pillText").text, data.label)
        compare(chip.kind, data.kind)
        compare(findChild(chip, "pillDot").visible, true)
        compare(chip.mono, false)
    }

    Component {
        id: pillComponent
        BVPill {}
    }

    function test_pillText_data() {
        return [
            { tag: "mono", mono: true, text: "RELEASE V1.2", size: 10 },
            { tag: "not mono", mono: false, text: "release v1.2", size: 11.5 },
        ]
    }

    function test_pillText(data) {
        const pill = createTemporaryObject(pillComponent, testCase, { label: "release v1.2", mono: data.mono })
        const text = findChild(pill, "pillText")
        compare(text.text, data.text)
        fuzzyCompare(TypeScale.designSize(text.font), data.size, 0.001)
        compare(text.font.family, data.mono ? "JetBrains Mono" : "Inter")
        compare(findChild(pill, "pillDot").visible, false)
    }

    function test_pillFillAndBorder_data() {
        return ["ok", "warn", "bad", "muted", "brand", "info"].map(kind => ({ tag: kind, kind: kind }))
    }

    function test_pillFillAndBorder(data) {
        const pill = createTemporaryObject(pillComponent, testCase, { label: "x", kind: data.kind })
        compare(pill.borderWidth > 0, data.kind === "brand", "only brand pills have a border")
        waitForRendering(pill)
        // Inside the capsule's left end, clear of the text: the fill over the window's white.
        const fill = Palette.pillFill(data.kind)
        const pixel = grabImage(pill).pixel(5, Math.floor(pill.height / 2))
        const over = c => c * fill.a + (1 - fill.a)
        fuzzyCompare(pixel.r, over(fill.r), 0.012)
        fuzzyCompare(pixel.g, over(fill.g), 0.012)
        fuzzyCompare(pixel.b, over(fill.b), 0.012)
    }

    Component {
        id: rowComponent
        KVRow {
            width: 420
            label: "State directory"
            labelWidth: 110
        }
    }

    function test_rowShortValueIsShownWhole() {
        const row = createTemporaryObject(rowComponent, testCase, { value: "Running" })
        compare(findChild(row, "rowKey").text, "STATE DIRECTORY")
        compare(findChild(row, "rowValue").text, "Running")
        compare(findChild(row, "rowCopy").visible, false)
        compare(findChild(row, "rowValue").selectByMouse, true)
    }

    function test_rowThreeLineValueShowsTwoLinesCutInTheMiddle() {
        const value = "/Users/operator/Library/Application Support/Brevon Server/state/"
                      + "a-directory-name-long-enough-to-need-three-lines-in-this-row/and/more/state.json"
        const row = createTemporaryObject(rowComponent, testCase, { value: value, monospaced: true })
        const shown = findChild(row, "rowValue")
        verify(TextFit.lineCount(value, shown.font, shown.width) >= 3, "the fixture needs three lines")
        compare(shown.lineCount, 2)
        const parts = shown.text.split("\u2026")
        compare(parts.length, 2)
        verify(value.startsWith(parts[0]) && parts[0].length > 10, parts[0])
        verify(value.endsWith(parts[1]) && parts[1].length > 10, parts[1])
    }

    function test_middleElision_data() {
        const repeated = "0123456789abcdefghijklmnopqrstuvwxyz".repeat(8)
        return [
            { tag: "fits", text: "short value", lines: 2, cut: false },
            { tag: "empty", text: "", lines: 2, cut: false },
            { tag: "no line allowed", text: repeated, lines: 0, cut: false },
            { tag: "one line", text: repeated, lines: 1, cut: true },
            { tag: "two lines", text: repeated, lines: 2, cut: true },
            { tag: "surrogate pairs", text: "\u{1F600}".repeat(120), lines: 2, cut: true },
        ]
    }

    function test_middleElision(data) {
        const font = TypeScale.monoInput
        const shown = TextFit.middleElided(data.text, font, 200, data.lines)
        if (!data.cut) {
            compare(shown, data.text)
            return
        }
        verify(TextFit.lineCount(shown, font, 200) <= data.lines)
        const parts = shown.split("\u2026")
        compare(parts.length, 2)
        verify(data.text.startsWith(parts[0]) && data.text.endsWith(parts[1]))
        verify(parts[0].length + parts[1].length > 0)
        // No half of a surrogate pair on either side of the cut.
        for (const part of parts) {
            for (let i = 0; i < part.length; ++i) {
                const code = part.charCodeAt(i)
                if (code >= 0xD800 && code <= 0xDBFF) {
                    const next = part.charCodeAt(i + 1)
                    verify(next >= 0xDC00 && next <= 0xDFFF, "a high surrogate ends a part")
                    ++i
                } else {
                    verify(code < 0xDC00 || code > 0xDFFF, "a low surrogate starts a part")
                }
            }
        }
    }

    function test_copyLeavesExactlyTheValue_data() {
        return [
            { tag: "plain", secret: false, hint: "" },
            { tag: "secret", secret: true, hint: "secret" },
        ]
    }

    function test_copyLeavesExactlyTheValue(data) {
        testSupport.setClipboardText("something else")
        const row = createTemporaryObject(rowComponent, testCase,
                                          { value: "sk-Brevon-MixedCase", copyable: true, secret: data.secret })
        mouseClick(findChild(row, "rowCopy"))
        compare(testSupport.clipboardText(), "sk-Brevon-MixedCase")
        compare(testSupport.clipboardData("x-kde-passwordManagerHint"), data.hint)
    }

    Component {
        id: boxComponent
        EndpointBox {
            width: 460
            label: "lan"
        }
    }

    function test_endpointBoxes_data() {
        return [
            { tag: "normal", muted: false, dashed: false, opacity: 1, copy: true },
            { tag: "muted", muted: true, dashed: false, opacity: 0.85, copy: false },
            { tag: "dashed", muted: false, dashed: true, opacity: 1, copy: true },
        ]
    }

    function test_endpointBoxes(data) {
        const box = createTemporaryObject(boxComponent, testCase, { url: "http://host.local:11434/v1",
                                                                    muted: data.muted, dashed: data.dashed })
        compare(findChild(box, "endpointLabel").text, "LAN")
        compare(findChild(box, "endpointCopy").visible, data.copy)
        fuzzyCompare(box.opacity, data.opacity, 0.0001)
        compare(String(findChild(box, "endpointURL").color), String(data.muted ? Palette.inkSecondary : Palette.ink))
        compare(box.dashPattern, data.dashed ? [4, 3] : [])
    }

    function test_endpointLongURLStaysOnOneLineAndCopiesWhole() {
        const url = "http://a-very-long-host-name-for-the-studio-mac.example.internal:11434/v1/chat/completions"
        const box = createTemporaryObject(boxComponent, testCase, { url: url })
        const shown = findChild(box, "endpointURL")
        compare(shown.lineCount, 1)
        verify(shown.text.indexOf("\u2026") > 0)
        verify(url.startsWith(shown.text.split("\u2026")[0]))
        testSupport.setClipboardText("before")
        mouseClick(findChild(box, "endpointCopy"))
        compare(testSupport.clipboardText(), url)
    }

    Component {
        id: tileComponent
        StatTile {
            width: 240
            icon: "cpu"
            label: "Hardware"
            value: "Apple M3 Pro"
        }
    }

    function test_tileDetailLine() {
        const bare = createTemporaryObject(tileComponent, testCase)
        const detailed = createTemporaryObject(tileComponent, testCase, { detail: "36 GB · macOS 15.1" })
        compare(findChild(bare, "tileDetail").visible, false)
        compare(findChild(detailed, "tileDetail").visible, true)
        const value = findChild(bare, "tileValue")
        compare(bare.height, value.mapToItem(bare, 0, 0).y + value.height + 14)
        verify(detailed.height > bare.height)
        compare(findChild(bare, "tileLabel").text, "HARDWARE")
    }

    Component {
        id: bannerComponent
        BVBanner {
            width: 460
            icon: "sparkles"
        }
    }

    function test_bannerWithoutTitleOrMessageKeepsItsFrame_data() {
        return ["info", "warn", "danger", "brand", "success"].map(kind => ({ tag: kind, kind: kind }))
    }

    function test_bannerWithoutTitleOrMessageKeepsItsFrame(data) {
        const banner = createTemporaryObject(bannerComponent, testCase, { kind: data.kind })
        const icon = findChild(banner, "bannerIcon")
        compare(findChild(banner, "bannerTexts").visible, false)
        compare(icon.x, 14)
        compare(banner.height, 12 + 1 + icon.height + 12)
        compare(banner.borderWidth, 1)
        compare(banner.borderColor, Palette.bannerBorder(data.kind))
        compare(banner.color, Palette.bannerFill(data.kind))
        compare(String(icon.color), String(Palette.bannerAccent(data.kind)))
    }

    function test_bannerTitleAndMessage() {
        const banner = createTemporaryObject(bannerComponent, testCase,
                                             { kind: "warn", title: "Restart required", message: "Later." })
        const title = findChild(banner, "bannerTitle")
        const message = findChild(banner, "bannerMessage")
        verify(title.visible && message.visible)
        compare(message.mapToItem(banner, 0, 0).y, title.mapToItem(banner, 0, 0).y + title.height + 3)
        compare(String(message.color), String(Palette.bannerAccent("warn")))
    }
}
