/*
 * Turns a server phase and the last known status into strings and small row lists ready for
 * display. The functions are free and keep no state, so a caller can ask for them in any order and
 * again after each change. The phase functions switch over the kind and leave the kinds without
 * words of their own to one shared return at the end. An empty optional means that the data is not
 * known, and the functions that take one answer with a placeholder or another fixed text.
 */
#include "BrevonServer/ui/status_texts.h"

#include <cmath>
#include <cstdint>

#include "BrevonServer/ui/platform_wording.h"

namespace brevon::app::status_texts {

namespace {

using Kind = ServerPhase::Kind;

// Shared by the phases that have no lead of their own: error, unknown and probing.
QString defaultLead() {
    return platformText(u"Tools to start, monitor, and tune the Brevon server running on this Mac.");
}

}  // namespace

QString headerTitle(const ServerPhase& phase) {
    // There is no default label, so a compiler that checks enum switches can point out a Kind
    // added later. The return after the switch still gives such a value a title.
    switch (phase.kind()) {
        case Kind::stopped:
            return QStringLiteral("Your server is stopped.");
        case Kind::running:
            return QStringLiteral("Your Brevon server is live.");
        case Kind::unauthenticated:
            return QStringLiteral("Admin password required.");
        case Kind::error:
            return QStringLiteral("Your server hit an error.");
        // Neither kind says whether the server runs, so the title stays neutral.
        case Kind::unknown:
        case Kind::probing:
            break;
    }
    return QStringLiteral("Brevon Halcyra");
}

QString headerLead(const ServerPhase& phase) {
    switch (phase.kind()) {
        case Kind::stopped:
            return platformText(
                u"Start it whenever you need it. The Brevon app launches in the background and the menu-bar icon "
                u"stays visible.");
        case Kind::running:
            return platformText(
                u"One Mac, two endpoints, no surveillance. Everything below reflects what the server is doing right "
                u"now.");
        case Kind::unauthenticated:
            return QStringLiteral(
                "Set the admin password in Diagnostics \u25B8 Admin password to take control of the server.");
        // An error has its own title but no own lead, so it shares the general text with the
        // undecided phases.
        case Kind::error:
        case Kind::unknown:
        case Kind::probing:
            break;
    }
    return defaultLead();
}

QString labelColour(const ServerPhase& phase) {
    switch (phase.kind()) {
        case Kind::running:
            return QStringLiteral("ok");
        case Kind::unauthenticated:
            return QStringLiteral("warn");
        case Kind::error:
            return QStringLiteral("danger");
        case Kind::unknown:
        case Kind::probing:
        // A stopped server is shown as neutral, like the undecided phases, and not as a fault.
        case Kind::stopped:
            break;
    }
    return QStringLiteral("muted");
}

QString phaseDetail(const ServerPhase& phase, const std::optional<ClientServerStatus>& status) {
    switch (phase.kind()) {
        case Kind::stopped:
            return platformText(u"The launchd agent is not running.");
        case Kind::running:
            // Uptime comes first, but only when it is above zero: 11580 seconds give "Uptime · 3h
            // 13m". Zero, a negative value or NaN fails the comparison and falls through to the
            // PID.
            if (status && status->uptimeSeconds > 0)
                return QStringLiteral("Uptime \u00B7 ") + uptimeText(status->uptimeSeconds);
            // Reached with a status that has no usable uptime, or with no status at all; the
            // question mark stands for the second case.
            return QStringLiteral("PID ") + (status ? QString::number(status->pid) : QStringLiteral("?"));
        case Kind::unauthenticated:
            return QStringLiteral("Set the admin password in Diagnostics \u25B8 Admin password.");
        case Kind::unknown:
        case Kind::probing:
        // An error has no detail line here either. The result is a null QString, which also tests
        // as empty.
        case Kind::error:
            break;
    }
    return {};
}

// For example, 93661.9 is cut to 93661, which gives 26 hours (93600 seconds) and 61 seconds over,
// so the text is "26h 1m".
QString uptimeText(double seconds) {
    // Truncated to whole seconds; anything not finite or below zero counts as 0.
    const std::int64_t whole = std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = (whole - 3600 * hours) / 60;
    return QStringLiteral("%1h %2m").arg(hours).arg(minutes);
}

// A stage report takes precedence over the model record, which is looked at only when the status
// has no stages.
QString modelDetail(const std::optional<ClientServerStatus>& status) {
    if (status && status->stages) {
        QStringList applied;
        if (status->stages->adapterApplied) applied << QStringLiteral("Adapter");
        if (status->stages->steeringApplied) applied << QStringLiteral("Steering");
        if (status->stages->systemPromptApplied) applied << QStringLiteral("System prompt");
        // A report with no stage applied is still a report, so it gets a text of its own and not
        // the dash below.
        if (applied.isEmpty()) return QStringLiteral("Base model only");
        // With the adapter and the system prompt applied this gives "Adapter · System prompt
        // loaded"; the order is that of the tests above.
        return applied.join(QStringLiteral(" \u00B7 ")) + QStringLiteral(" loaded");
    }
    // A model runs but its stages were not reported, so the dash claims nothing about them.
    if (status && status->model.running) return QStringLiteral("\u2014");
    return QStringLiteral("Server not loaded");
}

QString hardwareValue(const ClientHardwareReport& hardware) {
    // The chip name wins when present; otherwise the general CPU brand is shown.
    return QString::fromStdString(hardware.appleSiliconChip.value_or(hardware.cpuBrand));
}

QString hardwareDetail(const ClientHardwareReport& hardware) {
    return platformText(u"%.0f GB \u00B7 macOS %@")
        .arg(QString::number(hardware.totalMemoryGB, 'f', 0), QString::fromStdString(hardware.macOSVersion));
}

QString concurrencyValue(const std::optional<ClientConcurrencyStats>& concurrency) {
    // The dash means no figures at all; an idle server with figures reads "0 in flight · 0
    // queued".
    if (!concurrency) return QStringLiteral("\u2014");
    return QStringLiteral("%1 in flight \u00B7 %2 queued").arg(concurrency->inFlight).arg(concurrency->queued);
}

QString concurrencyDetail(const std::optional<ClientConcurrencyStats>& concurrency) {
    if (!concurrency) return QStringLiteral("Start the server to see live load.");
    // With a queue depth of 8 and 1204 completed requests: "503 above 8 · completed 1204 since
    // start".
    return QStringLiteral("503 above %1 \u00B7 completed %2 since start")
        .arg(concurrency->maxQueueDepth)
        .arg(concurrency->totalCompleted);
}

QString shaCut(const QString& sha) {
    // A text of exactly 32 characters stays whole. A SHA-256 in hex has 64 digits and becomes 33
    // characters, the ellipsis included.
    if (sha.size() <= 32) return sha;
    return sha.left(32) + QStringLiteral("\u2026");
}

QString modelValue(const ClientServerStatus& status) {
    if (!status.model.running) return QStringLiteral("Not loaded");
    return QString::fromStdString(status.model.running->productionAlias);
}

std::vector<EndpointBox> endpointBoxes(const ClientServerStatus& status, const QString& hostName) {
    const QString port = QString::number(status.bind.bindPort);
    std::vector<EndpointBox> boxes;
    boxes.push_back({QStringLiteral("Localhost"), QStringLiteral("http://127.0.0.1:%1/v1").arg(port)});
    // Both arguments go into one arg call, which fills the two places in a single pass, so a
    // percent sign in the host name is not taken for a place to fill. The LAN box is added in both
    // branches, so the list has two entries either way.
    if (status.bind.lanEnabled)
        boxes.push_back({QStringLiteral("LAN"), QStringLiteral("http://%1:%2/v1").arg(hostName, port)});
    else
        boxes.push_back({QStringLiteral("LAN"), QStringLiteral("disabled \u00B7 enable in Network tab"), true, true});
    return boxes;
}

std::vector<TechnicalRow> technicalRows(const ClientServerStatus& status) {
    std::vector<TechnicalRow> rows;
    rows.push_back({QStringLiteral("PID"), QString::number(status.pid), true});
    // Both rows need the running model's record, so they are left out together when there is none.
    if (const auto& running = status.model.running) {
        rows.push_back({QStringLiteral("Pipeline version"), QString::number(running->manifestPipelineVersion), true});
        rows.push_back({QStringLiteral("Model SHA-256"), shaCut(QString::fromStdString(running->modelSha256)), true});
    }
    rows.push_back({QStringLiteral("State directory"), QString::fromStdString(status.stateDirectory), true});
    // The limits and the rejected count come from the same optional record, so they appear or
    // vanish as a group.
    if (const auto& concurrency = status.concurrency) {
        rows.push_back({QStringLiteral("Max concurrency"),
                        QStringLiteral("%1 generations").arg(concurrency->maxConcurrency), true});
        rows.push_back({QStringLiteral("Max queue depth"),
                        QStringLiteral("%1 (HTTP 503 above)").arg(concurrency->maxQueueDepth), false});
        rows.push_back({QStringLiteral("Rejected (busy)"), QString::number(concurrency->totalRejected), false});
    }
    rows.push_back({QStringLiteral("Server version"), QString::fromStdString(status.serverVersion), true});
    return rows;
}

}  // namespace brevon::app::status_texts
