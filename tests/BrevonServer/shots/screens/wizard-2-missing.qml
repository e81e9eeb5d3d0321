import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The readiness step: no model in the standard folders (the real /Applications paths), on a supported machine.
FirstRunWizardView {
    id: root
    width: 1040
    height: 820
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    bundleRoot: ""
    hardwareFacts: ({ machine: "x86_64", cpuModelName: "Intel(R) Core(TM) i7-12700H", cpuFlags: ["avx2", "fma"], cpuCount: 8, totalMemoryBytes: 32 * 1073741824, osPrettyName: "Ubuntu 24.04 LTS" })
    Component.onCompleted: {
        controller.advance()
    }

    NumberAnimation on opacity {
        from: 1
        to: 0.999
        loops: Animation.Infinite
        running: root.stepView === null || root.stepView.controller === undefined
                 || !root.stepView.controller.hasHardware
    }
}
