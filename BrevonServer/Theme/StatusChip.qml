import BrevonServer.Theme
import QtQuick

// The phase chip: a pill with a dot and the phase's label, never monospaced. `phase` is a server phase value
// (`name`, `label`); running is ok, unauthenticated warn, error bad, anything else muted.
BVPill {
    id: root

    property var phase

    label: phase ? phase.label : "Unknown"
    kind: {
        switch (phase ? phase.name : "unknown") {
        case "running": return "ok"
        case "unauthenticated": return "warn"
        case "error": return "bad"
        default: return "muted"
        }
    }
    withDot: true
    mono: false
}
