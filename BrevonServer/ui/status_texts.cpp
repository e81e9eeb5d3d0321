#include "BrevonServer/ui/status_texts.h"

#include <cmath>
#include <cstdint>

namespace brevon::app::status_texts {

namespace {

using Kind = ServerPhase::Kind;

const QString kDefaultLead =
    QStringLiteral("Tools to start, monitor, and tune the Brevon server running on this computer.");

}  // namespace

QString headerTitle(const ServerPhase& phase) {
    switch (phase.kind()) {
        case Kind::stopped:
            return QStringLiteral("Your server is stopped.");
        case Kind::running:
            return QStringLiteral("Your Brevon server is live.");
        case Kind::unauthenticated:
            return QStringLiteral("Admin password required.");
        case Kind::error:
            return QStringLiteral("Your server hit an error.");
        case Kind::unknown:
        case Kind::probing:
            break;
    }
    return QStringLiteral("Brevon Halcyra");
}

QString headerLead(const ServerPhase& phase) {
    switch (phase.kind()) {
        case Kind::stopped:
            return QStringLiteral(
                "Start it whenever you need it. The Brevon app launches in the background and the tray icon "
                "stays visible.");
        case Kind::running:
            return QStringLiteral(
                "One computer, two endpoints, no surveillance. Everything below reflects what the server is doing "
                "right now.");
        case Kind::unauthenticated:
            return QStringLiteral(
                "Set the admin password in Diagnostics \u25B8 Admin password to take control of the server.");
        case Kind::error:
        case Kind::unknown:
        case Kind::probing:
            break;
    }
    return kDefaultLead;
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
        case Kind::stopped:
            break;
    }
    return QStringLiteral("muted");
}

QString phaseDetail(const ServerPhase& phase, const std::optional<ClientServerStatus>& status) {
    switch (phase.kind()) {
        case Kind::stopped:
            return QStringLiteral("The background service is not running.");
        case Kind::running:
            if (status && status->uptimeSeconds > 0)
                return QStringLiteral("Uptime \u00B7 ") + uptimeText(status->uptimeSeconds);
            return QStringLiteral("PID ") + (status ? QString::number(status->pid) : QStringLiteral("?"));
        case Kind::unauthenticated:
            return QStringLiteral("Set the admin password in Diagnostics \u25B8 Admin password.");
        case Kind::unknown:
        case Kind::probing:
        case Kind::error:
            break;
    }
    return {};
}

QString uptimeText(double seconds) {
    // Truncated to whole seconds; anything not finite or below zero counts as 0.
    const std::int64_t whole = std::isfinite(seconds) && seconds > 0 ? static_cast<std::int64_t>(seconds) : 0;
    const std::int64_t hours = whole / 3600;
    const std::int64_t minutes = (whole - 3600 * hours) / 60;
    return QStringLiteral("%1h %2m").arg(hours).arg(minutes);
}

QString modelDetail(const std::optional<ClientServerStatus>& status) {
    if (status && status->stages) {
        QStringList applied;
        if (status->stages->adapterApplied) applied << QStringLiteral("Adapter");
        if (status->stages->steeringApplied) applied << QStringLiteral("Steering");
        if (status->stages->systemPromptApplied) applied << QStringLiteral("System prompt");
        if (applied.isEmpty()) return QStringLiteral("Base model only");
        return applied.join(QStringLiteral(" \u00B7 ")) + QStringLiteral(" loaded");
    }
    if (status && status->model.running) return QStringLiteral("\u2014");
    return QStringLiteral("Server not loaded");
}

QString hardwareValue(const ClientHardwareReport& hardware) {
    return QString::fromStdString(hardware.appleSiliconChip.value_or(hardware.cpuBrand));
}

QString hardwareDetail(const ClientHardwareReport& hardware) {
    return QStringLiteral("%1 GB \u00B7 %2")
        .arg(QString::number(hardware.totalMemoryGB, 'f', 0), QString::fromStdString(hardware.macOSVersion));
}

QString concurrencyValue(const std::optional<ClientConcurrencyStats>& concurrency) {
    if (!concurrency) return QStringLiteral("\u2014");
    return QStringLiteral("%1 in flight \u00B7 %2 queued").arg(concurrency->inFlight).arg(concurrency->queued);
}

QString concurrencyDetail(const std::optional<ClientConcurrencyStats>& concurrency) {
    if (!concurrency) return QStringLiteral("Start the server to see live load.");
    return QStringLiteral("503 above %1 \u00B7 completed %2 since start")
        .arg(concurrency->maxQueueDepth)
        .arg(concurrency->totalCompleted);
}

QString shaCut(const QString& sha) {
    if (sha.size() <= 32) return sha;
    return sha.left(32) + QStringLiteral("\u2026");
}

}  // namespace brevon::app::status_texts
