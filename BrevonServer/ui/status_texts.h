#pragma once

// The Status tab's texts, from the phase and the last status: header and lead, the phase label's colour,
// the detail line, uptime, the tiles' texts and the model hash as shown, in this platform's wording
// (platform_wording.h).

#include <QString>
#include <optional>
#include <vector>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/core/server_phase.h"

namespace brevon::app::status_texts {

QString headerTitle(const ServerPhase& phase);
QString headerLead(const ServerPhase& phase);
// The Palette colour name of the big phase label: "muted", "ok", "warn" or "danger".
QString labelColour(const ServerPhase& phase);
// "Uptime · 3h 13m", "PID 42", "PID ?", or the phase's fixed text.
QString phaseDetail(const ServerPhase& phase, const std::optional<ClientServerStatus>& status);
// Whole seconds as "<h>h <m>m"; hours are not wrapped into days.
QString uptimeText(double seconds);
// The composition stages applied, "Base model only", "—" or "Server not loaded".
QString modelDetail(const std::optional<ClientServerStatus>& status);
QString hardwareValue(const ClientHardwareReport& hardware);
// "<memory> GB · <OS name>", memory rounded to whole gigabytes.
QString hardwareDetail(const ClientHardwareReport& hardware);
QString concurrencyValue(const std::optional<ClientConcurrencyStats>& concurrency);
QString concurrencyDetail(const std::optional<ClientConcurrencyStats>& concurrency);
// The first 32 characters, with "…" when there were more.
QString shaCut(const QString& sha);
// The running model's productionAlias, or "Not loaded".
QString modelValue(const ClientServerStatus& status);

// An endpoint box: a URL, or with `muted` the text in its place.
struct EndpointBox {
    QString label;
    QString url;
    bool dashed = false;
    bool muted = false;
};
// Localhost, then LAN: the URL on `hostName` when LAN is enabled, else dashed and muted.
std::vector<EndpointBox> endpointBoxes(const ClientServerStatus& status, const QString& hostName);

// A technical detail row; all values are monospaced.
struct TechnicalRow {
    QString label;
    QString value;
    bool copyable = false;
};
// PID, the model's pipeline version and hash while one runs, the state directory, the concurrency limits
// while known, the server version.
std::vector<TechnicalRow> technicalRows(const ClientServerStatus& status);

}  // namespace brevon::app::status_texts
