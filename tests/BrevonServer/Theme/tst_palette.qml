import BrevonServer.Theme
import QtQuick
import QtTest

// Palette, type scale, brand mark and the drawing primitives.
TestCase {
    id: testCase
    name: "Palette"
    width: 400
    height: 300
    visible: true
    when: windowShown

    function near(actual, expected, tolerance) {
        return Math.abs(actual - expected) <= tolerance
    }

    function compareColour(actual, expected, tolerance, what) {
        verify(near(actual.r, expected.r, tolerance) && near(actual.g, expected.g, tolerance)
               && near(actual.b, expected.b, tolerance) && near(actual.a, expected.a, tolerance),
               what + ": " + actual + " is not " + expected)
    }

    function test_colours_data() {
        return [
            { tag: "ink", rgb: [0.063, 0.078, 0.137] },
            { tag: "inkSecondary", rgb: [0.224, 0.259, 0.373] },
            { tag: "slate", rgb: [0.176, 0.204, 0.29] },
            { tag: "hairline", rgb: [0.894, 0.91, 0.941] },
            { tag: "surface", rgb: [1, 1, 1] },
            { tag: "page", rgb: [0.973, 0.98, 1.0] },
            { tag: "tealLight", rgb: [0.424, 0.784, 0.816] },
            { tag: "teal", rgb: [0.165, 0.478, 0.51] },
            { tag: "tealDeep", rgb: [0.106, 0.227, 0.235] },
            { tag: "mint", rgb: [0.722, 0.878, 0.753] },
            { tag: "blush", rgb: [0.961, 0.722, 0.765] },
            { tag: "azure", rgb: [0.0, 0.55, 0.95] },
            { tag: "ok", rgb: [0.122, 0.541, 0.357] },
            { tag: "warn", rgb: [0.95, 0.65, 0.1] },
            { tag: "danger", rgb: [0.86, 0.2, 0.2] },
            { tag: "muted", rgb: [0.45, 0.45, 0.5] },
            { tag: "info", rgb: [0.227, 0.463, 0.941] },
        ]
    }

    function test_colours(data) {
        const colour = Palette[data.tag]
        compare(colour.a, 1, "opaque")
        compare(Math.round(colour.r * 1000) / 1000, data.rgb[0], "red")
        compare(Math.round(colour.g * 1000) / 1000, data.rgb[1], "green")
        compare(Math.round(colour.b * 1000) / 1000, data.rgb[2], "blue")
    }

    function test_paletteHasSeventeenColoursAndFiveGradients() {
        compare(Palette.colourNames.length, 17)
        compare(Palette.gradientNames.length, 5)
        for (const name of Palette.gradientNames)
            verify(Palette[name].colors.length >= 2, name)
    }

    function test_paletteGradientsAreFixed() {
        ignoreWarning(/the palette's gradients are fixed/)
        Palette.actionGradient.start = Qt.point(0, 0)
        compare(Palette.actionGradient.start, Qt.point(0, 0.3))
    }

    Component {
        id: markComponent
        HalcyraLogoMark {}
    }

    function test_mark_data() {
        return [
            { tag: "sidebar 28", size: 28, radius: 7, letter: 16.24 },
            { tag: "menu panel 26", size: 26, radius: 6.5, letter: 15.08 },
            { tag: "wizard 32", size: 32, radius: 8, letter: 18.56 },
        ]
    }

    function test_mark(data) {
        const mark = createTemporaryObject(markComponent, testCase, { size: data.size })
        compare(mark.width, data.size)
        compare(mark.height, data.size)
        const tile = findChild(mark, "markTile")
        compare(tile.radius, data.radius)
        compare(Qt.rect(tile.x, tile.y, tile.width, tile.height), Qt.rect(0, 0, data.size, data.size))
        const letter = findChild(mark, "markLetter")
        verify(near(TypeScale.designSize(letter.font), data.letter, 0.005))
        compare(letter.font.weight, Font.ExtraBold)
        // Centred (to the whole pixel that anchoring aligns to).
        verify(near(letter.x + letter.width / 2, data.size / 2, 0.5))
        verify(near(letter.y + letter.height / 2, data.size / 2, 0.5))
        compare([tile.borderWidth, tile.borderColor], [1, Qt.rgba(1, 1, 1, 0.5)])
    }

    // A border lies inside the frame: it reaches the frame's edge and nothing is drawn past it.
    function test_borderStaysInsideTheFrame_data() {
        return [
            { tag: "28, radius 7", size: 28, radius: 7, width: 1 },
            { tag: "26, radius 6.5", size: 26, radius: 6.5, width: 1 },
            { tag: "32, radius 8", size: 32, radius: 8, width: 1 },
            { tag: "40, radius 10, 1.5 wide", size: 40, radius: 10, width: 1.5 },
        ]
    }

    function test_borderStaysInsideTheFrame(data) {
        const holder = createTemporaryQmlObject("import QtQuick; Rectangle { width: 60; height: 60; color: 'white' }",
                                                testCase)
        const shape = createTemporaryObject(shapeComponent, holder,
                                            { x: 10, y: 10, width: data.size, height: data.size,
                                              radius: data.radius, color: "white", borderColor: "black",
                                              borderWidth: data.width })
        waitForRendering(holder)
        const image = grabImage(holder)
        const middle = 10 + Math.floor(data.size / 2)
        const last = 10 + data.size - 1
        for (const [x, y, what] of [[10, middle, "left"], [last, middle, "right"], [middle, 10, "top"],
                                    [middle, last, "bottom"]])
            verify(image.pixel(x, y).r < 0.5, what + " edge drawn")
        for (const [x, y, what] of [[9, middle, "left"], [last + 1, middle, "right"], [middle, 9, "top"],
                                    [middle, last + 1, "bottom"]])
            compare(image.pixel(x, y).r, 1, what + " of the frame untouched")
    }

    Component {
        id: shapeComponent
        BVShape {}
    }

    function test_actionGradientRunsBetweenItsUnitPoints() {
        const shape = createTemporaryObject(shapeComponent, testCase,
                                            { width: 200, height: 40, gradient: Palette.actionGradient })
        waitForRendering(shape)
        const image = grabImage(shape)
        compareColour(image.pixel(0, 12), Palette.tealLight, 0.02, "left edge at 30 %")
        compareColour(image.pixel(199, 28), Palette.blush, 0.02, "right edge at 70 %")
    }

    function test_dashedBorderRepeatsEverySevenPixels() {
        const shape = createTemporaryObject(shapeComponent, testCase,
                                            { width: 200, height: 40, radius: 8, borderColor: "black",
                                              borderWidth: 1, dashPattern: [4, 3] })
        waitForRendering(shape)
        const image = grabImage(shape)
        const rises = []
        for (let x = 20; x < 180; ++x) {
            if (image.pixel(x - 1, 0).r > 0.2 && image.pixel(x, 0).r <= 0.2)
                rises.push(x)
        }
        verify(rises.length > 10, "dashes found: " + rises.length)
        for (let i = 1; i < rises.length; ++i)
            compare(rises[i] - rises[i - 1], 7, "period at " + rises[i])
        // The line lies inside the edge: the row under it is clear.
        compare(image.pixel(rises[0] + 1, 1).r, 1)
    }

    function test_solidBorderIsInsetByHalfItsWidth() {
        const shape = createTemporaryObject(shapeComponent, testCase,
                                            { width: 60, height: 30, radius: 6, color: "white",
                                              borderColor: "black", borderWidth: 2 })
        waitForRendering(shape)
        const image = grabImage(shape)
        compareColour(image.pixel(30, 0), Qt.rgba(0, 0, 0, 1), 0.01, "outer row")
        compareColour(image.pixel(30, 1), Qt.rgba(0, 0, 0, 1), 0.01, "inner row")
        compareColour(image.pixel(30, 2), Qt.rgba(1, 1, 1, 1), 0.01, "fill")
    }

    function test_capsuleEndsAreRound() {
        const shape = createTemporaryObject(shapeComponent, testCase,
                                            { width: 80, height: 20, capsule: true, color: "black" })
        waitForRendering(shape)
        const image = grabImage(shape)
        compare(image.pixel(0, 0).r, 1, "corner outside")
        verify(image.pixel(0, 10).r < 0.6, "middle of the end")
        verify(image.pixel(40, 0).r < 0.1, "top edge")
    }

    function test_shadowFallsOutsideAndBelow() {
        const holder = createTemporaryQmlObject("import QtQuick; Item { width: 120; height: 120 }", testCase)
        const shape = createTemporaryObject(shapeComponent, holder,
                                            { x: 40, y: 40, width: 40, height: 40, radius: 8, color: "white",
                                              shadowColor: "black", shadowBlur: 6, shadowOffsetY: 4 })
        waitForRendering(holder)
        const image = grabImage(holder)
        compare(image.pixel(60, 60).r, 1, "the shape itself")
        verify(image.pixel(60, 84).r < 0.9, "shadow below")
        verify(image.pixel(60, 84).r < image.pixel(60, 36).r, "offset downwards")
        compare(image.pixel(60, 110).r, 1, "blur ends")
    }

    function test_typeScale_data() {
        return [
            { tag: "fieldCaption", size: 9.5, weight: Font.DemiBold, mono: true, tracking: 2 },
            { tag: "eyebrow", size: 10, weight: Font.DemiBold, mono: true, tracking: 1.8 },
            { tag: "tabTitle", size: 28, weight: Font.Bold, mono: false, tracking: -0.6 },
            { tag: "lead", size: 13.5, weight: Font.Normal, mono: false, tracking: 0 },
            { tag: "cardTitle", size: 14, weight: Font.Bold, mono: false, tracking: 0 },
            { tag: "cardSubtitle", size: 12.5, weight: Font.Normal, mono: false, tracking: 0 },
            { tag: "body", size: 12, weight: Font.Normal, mono: false, tracking: 0 },
            { tag: "secondary", size: 11.5, weight: Font.Normal, mono: false, tracking: 0 },
            { tag: "small", size: 11, weight: Font.Normal, mono: false, tracking: 0 },
            { tag: "controlText", size: 13, weight: Font.Normal, mono: false, tracking: 0 },
            { tag: "monoInput", size: 12.5, weight: Font.Medium, mono: true, tracking: 0 },
            { tag: "monoValue", size: 11, weight: Font.Medium, mono: true, tracking: 0 },
            { tag: "bigFigure", size: 28, weight: Font.Black, mono: false, tracking: 0.6 },
        ]
    }

    function test_typeScale(data) {
        const font = TypeScale[data.tag]
        verify(near(TypeScale.designSize(font), data.size, 0.001))
        compare(font.weight, data.weight)
        compare(font.family, data.mono ? "JetBrains Mono" : "Inter")
        verify(near(font.letterSpacing, data.tracking, 0.02), font.letterSpacing)
    }
}
