import BrevonServer.Theme
import QtQuick
import QtTest

// The one table of symbol names: every name the app's QML uses is in it, and each entry has a glyph.
TestCase {
    id: testCase
    name: "Icons"
    width: 100
    height: 100
    visible: true
    when: windowShown

    function test_everySymbolUsedInTheAppIsMapped() {
        const uses = testSupport.qmlSymbolUses()
        verify(uses.length > 0, "the scan found the app's symbol uses")
        const missing = uses.filter(use => !Icons.has(use.name)).map(use => use.name + " in " + use.file)
        compare(missing.join("; "), "")
    }

    function test_everyEntryHasAGlyphInTheIconFont() {
        verify(Icons.names.length > 0)
        const missing = Icons.names.filter(name => !Icons.fontHasGlyph(name))
        compare(missing.join(", "), "")
    }

    function test_renderedIconsHaveInk_data() {
        return ["antenna.radiowaves.left.and.right", "antenna.radiowaves.left.and.right.slash", "lock.fill",
                "ellipsis.circle", "exclamationmark.triangle.fill"].map(name => ({ tag: name, name: name }))
    }

    function test_renderedIconsHaveInk(data) {
        const coverage = testSupport.iconCoverage(data.name, 22)
        verify(coverage > 0.1 && coverage < 0.9, "coverage " + coverage)
    }

    function test_renderingAnUnknownNameGivesNoImage() {
        compare(testSupport.iconCoverage("no.such.symbol", 22), -1)
    }

    Component {
        id: iconComponent
        Icon {}
    }

    function test_unmappedNameDrawsNothingAndSaysSo() {
        ignoreWarning("Icon: no glyph for the symbol name 'no.such.symbol'")
        const icon = createTemporaryObject(iconComponent, testCase, { name: "no.such.symbol" })
        compare(icon.text, "")
    }

    function test_mappedNameDrawsOneGlyphOfTheIconFont() {
        const icon = createTemporaryObject(iconComponent, testCase, { name: "doc.on.doc", size: 11 })
        compare(icon.text.length, 1)
        compare(icon.font.family, Icons.family)
    }
}
