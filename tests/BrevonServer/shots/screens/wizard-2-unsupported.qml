import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The readiness step: the model found, on an ARM machine.
FirstRunWizardView {
    id: root
    width: 1040
    height: 820
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    bundleRoot: shotSupport.tempPath("bundles-unsupported")
    hardwareFacts: ({ machine: "aarch64", cpuModelName: "Cortex-A76", cpuFlags: [], cpuCount: 4, totalMemoryBytes: 16 * 1073741824, osPrettyName: "Debian GNU/Linux 12 (bookworm)" })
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
