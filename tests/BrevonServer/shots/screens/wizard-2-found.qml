import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The readiness step: the model found in a standard folder and a supported machine.
FirstRunWizardView {
    id: root
    width: 1040
    height: 820
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    bundleRoot: shotSupport.tempPath("bundles-found")
    hardwareFacts: ({ machine: "x86_64", cpuModelName: "AMD Ryzen 9 7950X 16-Core Processor", cpuFlags: ["avx2", "fma"], cpuCount: 32, totalMemoryBytes: 64 * 1073741824, osPrettyName: "Debian GNU/Linux 12 (bookworm)" })
    Component.onCompleted: {
        shotSupport.writeFile(bundleRoot + "/Applications/BrevonAI.app/Contents/Resources/model.safetensors", "weights")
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
