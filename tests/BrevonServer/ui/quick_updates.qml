import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The Updates tab against a real daemon with a signed feed on 127.0.0.1: the first answer, the cards and
// their texts, check, download, delete and show, a refused feed, and an unverified download from a stand-in.
Item {
    id: page
    width: 1000
    height: 1400

    Component {
        id: tabComponent
        UpdatesTab {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "UpdatesTab"
        when: windowShown

        // The version the daemon on `port` says it runs, as the tab writes it.
        function installed(port) {
            return "v" + tabSupport.adminCall(testSupport.newModel(port), "GET", "/admin/updates").json.current
        }

        function makeTab(model, loaded) {
            const tab = createTemporaryObject(tabComponent, page, { state: model })
            verify(tab)
            if (loaded !== false) tryVerify(() => tab.controller.loaded, 15000)
            return tab
        }
        function child(tab, name) {
            const found = findChild(tab, name)
            verify(found, name)
            return found
        }
        function shown(tab, name) { return child(tab, name).visible }
        function check(tab, button) {
            mouseClick(child(tab, button || "installedCheckButton"))
            tryVerify(() => !tab.controller.isChecking, 30000)
        }

        function test_beforeTheFirstAnswerOnlyTheHeaderAndIndicator() {
            const tab = makeTab(testSupport.newModel(testSupport.closedPort()), false)
            verify(shown(tab, "loadingIndicator"))
            for (const card of ["updateCard", "releaseCard", "upToDateCard", "installedCard"])
                compare(shown(tab, card), false, card)
            tryVerify(() => child(tab, "errorMessage").text.startsWith("Brevon Halcyra is not reachable: "), 15000)
            verify(shown(tab, "loadingIndicator"))
            compare(tab.controller.loaded, false)
        }

        function test_upToDateWithoutACheckSaysNeverTwice() {
            const port = tabSupport.startUpdateFeed()
            const tab = makeTab(testSupport.newModel(port))
            verify(shown(tab, "upToDateCard"))
            compare(shown(tab, "updateCard"), false)
            compare(child(tab, "upToDateVersion").text, installed(port))
            compare(child(tab, "upToDateLine").text, "Latest stable on the stable channel \u00B7 last checked never")
            compare(child(tab, "installedVersion").text, installed(port))
            compare(child(tab, "installedChannel").text, "Stable")
            compare(child(tab, "installedLastChecked").text, "never")

            // The real daemon reports a feed without a newer release as an error of the check.
            check(tab, "upToDateCheckButton")
            compare(child(tab, "statusMessage").text, "")
            compare(child(tab, "errorMessage").text, "No update is currently available.")
            verify(child(tab, "installedLastChecked").text !== "never")
            verify(shown(tab, "upToDateCard"))
        }

        function test_aCheckWithoutErrorOrReleaseSaysUpToDate() {
            const updater = { enabled: true, channel: "stable", current: "1.2.3", availableUpdate: null,
                              lastCheckedAt: null, lastError: null, stagedDownloadPath: null }
            const answer = { enabled: true, channel: "stable", current: "1.2.3", lastCheckedAt: "2026-02-01T10:00:00Z" }
            const port = tabSupport.startStatusReplay({ updater: updater },
                                                      [{ status: 200, body: JSON.stringify({ status: answer }) }])
            const tab = makeTab(testSupport.newModel(port))
            compare(child(tab, "upToDateVersion").text, "v1.2.3")
            check(tab, "upToDateCheckButton")
            compare(child(tab, "statusMessage").text, "Up to date.")
            compare(child(tab, "errorMessage").text, "")
            compare(child(tab, "installedLastChecked").text, "2026-02-01T10:00:00Z")
            verify(shown(tab, "upToDateCard"))
            compare(shown(tab, "updateCard"), false)
        }

        function test_aFoundReleaseShowsItsCardsInTheSameRedraw() {
            const port = tabSupport.startUpdateFeed()
            const tab = makeTab(testSupport.newModel(port))
            const rows = [
                { size: 1048575, notes: "Faster decoding.\nFewer bugs.", line: "" },
                { size: 1048576, notes: "", line: " \u00B7 1 MB" },
                { size: 10485760, notes: undefined, line: " \u00B7 10 MB" },
                { size: -1, notes: undefined, line: "" },
            ]
            for (const row of rows) {
                tabSupport.offerRelease(port, "99.0.0", row.size, row.notes)
                let sawBoth = false
                const watch = () => { if (tab.controller.statusMessage === "Update found.")
                                          sawBoth = shown(tab, "updateCard") && !shown(tab, "upToDateCard") }
                tab.controller.statusMessageChanged.connect(watch)
                check(tab)
                tab.controller.statusMessageChanged.disconnect(watch)
                verify(sawBoth, "the update card with the message")
                compare(child(tab, "releaseVersion").text, "99.0.0")
                compare(child(tab, "releaseLine").text, "Released 2026-01-31T09:05:00Z \u00B7 stable channel" + row.line)
                compare(child(tab, "releaseCard").title, "What's in 99.0.0")
                const hasNotes = row.notes !== undefined && row.notes !== ""
                compare(shown(tab, "releaseNotesScroll"), hasNotes, JSON.stringify(row.notes))
                compare(shown(tab, "noReleaseNotes"), !hasNotes)
                if (hasNotes) compare(child(tab, "releaseNotes").text, row.notes)
                // The running version has its "v"; the offered one has none.
                compare(child(tab, "installedVersion").text, installed(port))
            }
            compare(child(tab, "signatureRow").value, "ed25519 \u00B7 verified against pinned public key")
            compare(child(tab, "signatureRow").copyable, false)
            compare(child(tab, "pkgURLRow").copyable, true)
            compare(child(tab, "sha256Row").copyable, true)
            compare(child(tab, "installerBanner").title, "The installer runs separately")
            compare(child(tab, "installerBanner").message,
                    "Installing stays with the system's package tools. After download the package is shown in your file manager; install it from there or with your package manager.")
        }

        function test_bothCheckButtonsReadCheckingWhileACheckRuns() {
            const port = tabSupport.startUpdateFeed()
            const tab = makeTab(testSupport.newModel(port))
            tabSupport.holdFeed(port)
            mouseClick(child(tab, "upToDateCheckButton"))
            for (const name of ["upToDateCheckButton", "installedCheckButton"]) {
                compare(child(tab, name).text, "Checking\u2026", name)
                compare(child(tab, name).enabled, false, name)
            }
            tabSupport.releaseFeed(port)
            tryVerify(() => !tab.controller.isChecking, 30000)
            for (const name of ["upToDateCheckButton", "installedCheckButton"]) {
                compare(child(tab, name).text, "Check now", name)
                compare(child(tab, name).enabled, true, name)
            }
        }

        function test_aBadlySignedFeedIsAnErrorWithNoGreenText() {
            const port = tabSupport.startUpdateFeed()
            const tab = makeTab(testSupport.newModel(port))
            tabSupport.offerBadlySigned(port, "99.0.0")
            check(tab)
            verify(child(tab, "errorMessage").text.length > 0)
            compare(child(tab, "statusMessage").text, "")
            compare(child(tab, "updaterError").text, child(tab, "errorMessage").text)
            verify(shown(tab, "upToDateCard"))
            verify(child(tab, "installedLastChecked").text !== "never")
        }

        function test_downloadShowAndDelete() {
            verify(tabSupport.fileManagerOnBus())
            const port = tabSupport.startUpdateFeed()
            const model = testSupport.newModel(port)
            const tab = makeTab(model)
            tabSupport.offerRelease(port, "99.0.0", -1, "Notes")
            check(tab)
            compare(shown(tab, "packageButtons"), false)

            mouseClick(child(tab, "downloadButton"))
            compare(child(tab, "downloadButton").enabled, false)
            tryVerify(() => !tab.controller.isDownloading, 30000)
            compare(child(tab, "errorMessage").text, "")
            const message = child(tab, "statusMessage").text
            verify(message.length > 0)
            verify(shown(tab, "packageButtons"))
            verify(child(tab, "downloadButton").enabled)
            const staged = tab.controller.stagedPath
            verify(staged.endsWith("brevon-server-99.0.0.deb"), staged)
            compare(child(tab, "showPackageButton").text, "Show in file manager")

            const before = tabSupport.shownItems().length
            mouseClick(child(tab, "showPackageButton"))
            tryVerify(() => tabSupport.shownItems().length === before + 1, 10000)
            compare(tabSupport.shownItems()[before], "file://" + encodeURI(staged))

            mouseClick(child(tab, "deleteDownloadButton"))
            tryVerify(() => !shown(tab, "packageButtons"), 15000)
            compare(child(tab, "statusMessage").text, message)
            compare(tabSupport.fileBytes(staged), undefined)
        }

        function test_aStagedPackageWithoutAReleaseShowsNoPackageButtons() {
            const port = tabSupport.startUpdateFeed()
            const model = testSupport.newModel(port)
            tabSupport.offerRelease(port, "99.0.0", -1, undefined)
            compare(tabSupport.adminCall(model, "POST", "/admin/updates/check", "{}").status, 200)
            compare(tabSupport.adminCall(model, "POST", "/admin/updates/download", "{}").status, 200)
            tabSupport.offerNothing(port)
            const tab = makeTab(model)
            check(tab)
            verify(tab.controller.packageStaged)
            compare(tab.controller.releaseOffered, false)
            compare(shown(tab, "releaseCard"), false)
            compare(shown(tab, "packageButtons"), false)
            verify(shown(tab, "upToDateCard"))
        }

        function test_anUnverifiedDownloadIsRed() {
            const tab = makeTab(testSupport.newModel(tabSupport.startUnverifiedDownloadPeer()))
            mouseClick(child(tab, "downloadButton"))
            tryVerify(() => !tab.controller.isDownloading, 15000)
            compare(child(tab, "errorMessage").text, "Not verified: Package stored without verification.")
            compare(child(tab, "statusMessage").text, "")
        }
    }
}
