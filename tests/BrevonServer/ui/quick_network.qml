import BrevonServer.Theme
import QtQuick
import QtTest
import BrevonServer.UI

// The Network tab against a real daemon: the editors' lines as sent, the mDNS name cleared, the LAN switch
// over a typed host, the exposure map from unsaved edits, the port's digits, the daemon's refusal and a
// fresh load on each showing.
Item {
    id: page
    width: 1000
    height: 1300

    Component {
        id: tabComponent
        NetworkTab {
            anchors.fill: parent
        }
    }

    TestCase {
        name: "NetworkTab"
        when: windowShown

        function makeTab(model) {
            const tab = createTemporaryObject(tabComponent, page, { state: model })
            verify(tab)
            tryVerify(() => tab.controller.loaded, 15000)
            return tab
        }
        function child(tab, name) {
            const found = findChild(tab, name)
            verify(found, name)
            return found
        }
        function daemonNetwork(model) {
            const reply = tabSupport.adminCall(model, "GET", "/admin/network")
            compare(reply.status, 200, reply.body)
            return reply.json
        }
        function saveAndWait(tab) {
            mouseClick(child(tab, "saveButton"))
            tryVerify(() => tab.controller.statusMessage !== "" || tab.controller.lastError !== "", 10000)
        }
        function typeInto(field, text) {
            field.forceActiveFocus()
            field.selectAll()
            keyClick(Qt.Key_Delete)
            for (const c of text) keyClick(c)
        }

        function test_editorLinesAreTrimmedAndTheEditorsKeepTheirText() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const rows = [
                { cors: " https://a.example \n\n\t\n  \nhttps://b.example\t", allow: "\t10.0.0.0/8 \n 192.168.1.7",
                  corsSent: ["https://a.example", "https://b.example"], allowSent: ["10.0.0.0/8", "192.168.1.7"] },
                { cors: "c\nb\na", allow: "\u00A0x\u2003\n", corsSent: ["c", "b", "a"], allowSent: ["x"] },
                { cors: "", allow: "", corsSent: [], allowSent: [] },
                { cors: "\n \t \n", allow: "\n\n", corsSent: [], allowSent: [] },
            ]
            for (const row of rows) {
                const tab = makeTab(model)
                child(tab, "corsEditor").text = row.cors
                child(tab, "allowlistEditor").text = row.allow
                saveAndWait(tab)
                compare(tab.controller.statusMessage, "Saved. Restart the server to apply.")
                const saved = daemonNetwork(model)
                compare(saved.corsAllowedOrigins, row.corsSent, JSON.stringify(row.cors))
                compare(saved.ipAllowlist, row.allowSent, JSON.stringify(row.allow))
                compare(child(tab, "corsEditor").text, row.cors)
                // The text area gives non-breaking and em spaces back as plain spaces.
                compare(child(tab, "allowlistEditor").text, row.allow.replace(/\u00A0/g, " "))
                tab.destroy()
            }
            // A new showing puts the saved entries one per line.
            const tab = makeTab(model)
            compare(child(tab, "corsEditor").text, "")
            tabSupport.adminCall(model, "PUT", "/admin/network",
                                 JSON.stringify({ corsAllowedOrigins: ["https://x.example", "https://y.example"] }))
            tab.destroy()
            compare(child(makeTab(model), "corsEditor").text, "https://x.example\nhttps://y.example")
        }

        function test_clearingTheMdnsNameLeavesTheDaemonWithoutOne() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const tab = makeTab(model)
            typeInto(child(tab, "mdnsField"), "office-llm.local")
            saveAndWait(tab)
            compare(daemonNetwork(model).mdnsName, "office-llm.local")
            tab.destroy()

            const again = makeTab(model)
            compare(child(again, "mdnsField").text, "office-llm.local")
            typeInto(child(again, "mdnsField"), "")
            saveAndWait(again)
            compare(again.controller.lastError, "")
            verify(!("mdnsName" in daemonNetwork(model)), JSON.stringify(daemonNetwork(model)))
            compare(child(again, "mdnsField").text, "")
        }

        function test_theSwitchReplacesATypedHostAndTheMapFollowsEdits() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const tab = makeTab(model)
            const host = child(tab, "bindHostField")
            const lan = child(tab, "lanSwitch")
            compare(child(tab, "portField").text, "11434")
            compare(child(tab, "mapNode1").isActive, false)
            compare(child(tab, "mapNode1").title, "LAN \u2014 disabled")

            typeInto(host, "10.9.8.7")
            compare(tab.controller.bindHost, "10.9.8.7")
            mouseClick(lan)
            compare(host.text, "0.0.0.0")
            typeInto(host, "192.168.4.4")
            mouseClick(lan)
            compare(host.text, "127.0.0.1")
            mouseClick(lan)
            compare(host.text, "0.0.0.0")

            // The second node names this machine and the edited port, never the bind host.
            typeInto(host, "192.168.4.4")
            typeInto(child(tab, "portField"), "8081")
            const node = child(tab, "mapNode1")
            compare(node.isActive, true)
            compare(node.title, "LAN \u2014 Wi-Fi & Ethernet")
            compare(node.detail, "Other devices on Wi-Fi can reach http://" + tabSupport.hostName() + ":8081")
            verify(node.detail.indexOf("192.168.4.4") < 0)
            compare(child(tab, "mapNode0").isActive, true)
            compare(child(tab, "mapNode0").head, "This computer")
            // Nothing of it reached the daemon.
            compare(daemonNetwork(model).bindPort, 11434)
            compare(daemonNetwork(model).lanEnabled, false)
        }

        function test_aRefusedPortShowsTheDaemonsTextAndKeepsTheEdits() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const tab = makeTab(model)
            typeInto(child(tab, "portField"), "70000")
            saveAndWait(tab)
            compare(tab.controller.statusMessage, "")
            verify(tab.controller.lastError.startsWith("Server returned HTTP 400: "), tab.controller.lastError)
            verify(tab.controller.lastError.indexOf("invalid_bind_port") >= 0, tab.controller.lastError)
            compare(child(tab, "errorMessage").text, tab.controller.lastError)
            compare(child(tab, "portField").text, "70000")
            compare(daemonNetwork(model).bindPort, 11434)
        }

        function test_leavingAndReturningDiscardsEdits() {
            const model = testSupport.newModel(testSupport.startDaemon())
            const tab = makeTab(model)
            typeInto(child(tab, "portField"), "9000")
            mouseClick(child(tab, "lanSwitch"))
            child(tab, "corsEditor").text = "https://unsaved.example"
            tab.destroy()
            const again = makeTab(model)
            compare(child(again, "portField").text, "11434")
            compare(child(again, "lanSwitch").checked, false)
            compare(child(again, "corsEditor").text, "")
            compare(child(again, "advancedDisclosure").isExpanded, false)
        }
    }
}
