#pragma once

// The admin routes about the running daemon: GET /status, GET /concurrency, GET /hardware and POST /diagnostics
// on the "/admin" group, and the status body.

#include <cstdint>
#include <optional>
#include <string>

#include "BrevonComposition/composition.h"
#include "BrevonEval/gateway/concurrency_gate.h"
#include "BrevonEval/models/model_records.h"
#include "BrevonEval/state/state_records.h"
#include "BrevonEval/updates/updater_types.h"
#include "support/http/router.h"
#include "support/platform/hardware_probe.h"

namespace brevon::admin {

struct AdminWiring;

// The body of GET /admin/status: a snapshot of the running daemon, assembled from several services that other
// requests may change in between.
struct AdminStatusResponse {
    std::string serverVersion;
    std::string stateDirectory;
    std::int64_t pid = 0;
    std::string startedAt;  // whole seconds
    state::NetworkPreferences bind;
    double uptimeSeconds = 0;
    models::ServerModelStatus model;
    std::optional<composition::Composition::ActiveStages> stages;  // absent without a loaded model
    state::AuditLoggingSettings logging;
    updates::UpdaterStatus updater;
    platform::HardwareReport hardware;
    std::optional<gateway::ConcurrencyStats> concurrency;  // absent without a loaded model
    std::optional<std::string> orgPreamble;                // as stored

    json::Json toJson() const;
};

// The status as the wiring's services give it now.
AdminStatusResponse adminStatus(const AdminWiring& wiring);

void registerStatusRoutes(http::RouteGroup& group, const AdminWiring& wiring);

}  // namespace brevon::admin
