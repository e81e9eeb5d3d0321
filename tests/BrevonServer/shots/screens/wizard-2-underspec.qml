import BrevonServer.Theme
import QtQuick
import BrevonServer.UI

// The readiness step: the model found, on a machine with 8 GB.
FirstRunWizardView {
    id: root
    width: 1040
    height: 820
    state: shotSupport.newModel(shotSupport.closedPort(), false)
    bundleRoot: shotSupport.tempPath("bundles-underspec")
    hardwareFacts: ({ machine: "x86_64", cpuModelName: "Intel(R) Core(TM) i5-8250U", cpuFlags: ["avx2", "fma"], cpuCount: 4, totalMemoryBytes: 8 * 1073741824, osPrettyName: "Fedora Linux 40 (Workstation Edition)" })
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
