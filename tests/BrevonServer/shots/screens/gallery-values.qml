import BrevonServer.Theme
import QtQuick

// Pills of every kind (mono and not), the chip per phase, key/value rows (short and three-line), tiles with and
// without detail, banners of each kind with and without title, and endpoint boxes (normal, muted, dashed,
// long URL).
Rectangle {
    id: page
    width: 900
    height: 1210
    color: Palette.page

    readonly property var pillKinds: ["ok", "warn", "bad", "muted", "brand", "info"]

    Column {
        x: 32
        y: 28
        width: page.width - 64
        spacing: 16

        Text { text: "PILLS"; font: TypeScale.fieldCaption; color: Palette.inkSecondary }
        Row {
            spacing: 8
            Repeater {
                model: page.pillKinds
                BVPill { required property string modelData; label: modelData; kind: modelData; withDot: true }
            }
        }
        Row {
            spacing: 8
            Repeater {
                model: page.pillKinds
                BVPill { required property string modelData; label: "mono " + modelData; kind: modelData; mono: true }
            }
        }

        Text { text: "STATUS CHIP PER PHASE"; font: TypeScale.fieldCaption; color: Palette.inkSecondary }
        Row {
            spacing: 8
            StatusChip { phase: ({ name: "unknown", label: "Unknown", message: "" }) }
            StatusChip { phase: ({ name: "probing", label: "Checking\u2026", message: "" }) }
            StatusChip { phase: ({ name: "stopped", label: "Stopped", message: "" }) }
            StatusChip { phase: ({ name: "running", label: "Running", message: "" }) }
            StatusChip { phase: ({ name: "unauthenticated", label: "Admin password required", message: "" }) }
            StatusChip { phase: ({ name: "error", label: "Error: connection refused", message: "connection refused" }) }
        }

        Text { text: "KEY / VALUE ROWS"; font: TypeScale.fieldCaption; color: Palette.inkSecondary }
        BVCard {
            width: parent.width
            Column {
                width: parent.width
                KVRow { label: "Phase"; value: "Running" }
                KVRow { label: "Port"; value: "11434"; monospaced: true; copyable: true }
                KVRow {
                    label: "State directory"
                    value: "/home/operator/.local/share/brevon/server/state/with/a/path/long/enough/to/need/three/lines/of/text/in/this/row/so/that/it/is/cut/in/the/middle/and/shows/its/start/and/its/end/state.json"
                    monospaced: true
                    copyable: true
                }
            }
        }

        Text { text: "TILES"; font: TypeScale.fieldCaption; color: Palette.inkSecondary }
        Row {
            spacing: 10
            StatTile { width: 270; icon: "cube"; label: "Model"; value: "qwen3-8b"; detail: "Adapter · Steering · System prompt loaded" }
            StatTile { width: 270; icon: "cpu"; label: "Hardware"; value: "Apple M3 Pro"; detail: "36 GB · macOS 15.1" }
            StatTile { width: 270; icon: "paperplane.fill"; label: "Concurrency"; value: "5"; valueColor: Palette.ok }
        }

        Text { text: "BANNERS"; font: TypeScale.fieldCaption; color: Palette.inkSecondary }
        Repeater {
            model: [
                { "kind": "info", "icon": "info.circle", "title": "The installer runs separately" },
                { "kind": "warn", "icon": "exclamationmark.triangle.fill", "title": "Restart required after promoting." },
                { "kind": "danger", "icon": "exclamationmark.triangle.fill", "title": "" },
                { "kind": "brand", "icon": "sparkles", "title": "qwen3-8b is ready to promote" },
                { "kind": "success", "icon": "checkmark.circle.fill", "title": "" },
            ]
            BVBanner {
                required property var modelData
                width: parent.width
                kind: modelData.kind
                icon: modelData.icon
                title: modelData.title
                message: "A " + modelData.kind + " banner" + (modelData.title ? " with a title." : " without a title.")
            }
        }
        BVBanner {
            width: parent.width
            kind: "brand"
            icon: "sparkles"
            trailing: Component { GhostButtonStyle { text: "Neither title nor message"; size: "small" } }
        }

        Text { text: "ENDPOINTS"; font: TypeScale.fieldCaption; color: Palette.inkSecondary }
        EndpointBox { width: parent.width; label: "Local"; url: "http://127.0.0.1:11434/v1" }
        EndpointBox { width: parent.width; label: "LAN"; url: "http://studio-mac.local:11434/v1"; muted: true }
        EndpointBox { width: parent.width; label: "LAN"; url: "http://studio-mac.local:11434/v1"; dashed: true }
        EndpointBox {
            width: parent.width
            label: "Long"
            url: "http://a-very-long-host-name-for-the-studio-mac-in-the-back-office.example.internal:11434/v1/chat/completions"
        }
    }
}
