/*
 * Answers admin requests about the running daemon by asking its services anew on each call and
 * turning the results into JSON. The handlers capture copies of the wiring, or of the one member
 * they need, so they do not depend on the caller's reference after registration. Model manager,
 * queue, updater service and hardware probe may each be missing, and their uses are guarded. The
 * state store and, for diagnostics, the audit logger are dereferenced unchecked and must be set.
 */
#include "BrevonEval/admin/status_routes.h"

#include <chrono>

#include "BrevonEval/admin/admin_routes.h"
#include "BrevonEval/admin/diagnostics.h"
#include "BrevonEval/gateway/inference_queue.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/models/model_manager.h"
#include "BrevonEval/serve/startup_config.h"
#include "BrevonEval/state/state_store.h"
#include "BrevonEval/updates/build_secrets.h"
#include "BrevonEval/updates/updater_service.h"
#include "support/time/time.h"

namespace brevon::admin {

json::Json AdminStatusResponse::toJson() const {
    json::Json json = json::Json::object();
    json["serverVersion"] = serverVersion;
    json["stateDirectory"] = stateDirectory;
    json["pid"] = pid;
    json["startedAt"] = startedAt;
    json["bind"] = bind.toJson();
    json["uptimeSeconds"] = uptimeSeconds;
    json["model"] = model.toJson();
    // With no stages the key is missing from the object, not null.
    if (stages) json["stages"] = stages->toJson();
    json["logging"] = logging.toJson();
    json["updater"] = updater.toJson();
    json["hardware"] = hardware.toJson();
    if (concurrency) json["concurrency"] = concurrency->toJson();
    json::setOptional(json, "orgPreamble", orgPreamble);
    return json;
}

AdminStatusResponse adminStatus(const AdminWiring& wiring) {
    const state::ServerStateSummary summary = wiring.stateStore->summary();
    AdminStatusResponse status;
    if (wiring.updaterService) status.updater = wiring.updaterService->updaterStatus();
    status.hardware = wiring.hardwareProbe ? wiring.hardwareProbe() : platform::HardwareProbe::report();
    // The stored preferences must be copied first: the next three lines overwrite host, port and
    // LAN flag with what the daemon runs with, so a stored setting that differs from it is not
    // reported as live.
    status.bind = summary.network;
    status.bind.bindHost = wiring.runtimeBindHost;
    status.bind.bindPort = wiring.runtimeBindPort;
    status.bind.lanEnabled = serve::isLANHost(wiring.runtimeBindHost);
    status.serverVersion = updates::BuildSecrets::serverVersion();
    status.stateDirectory = wiring.stateDirectory.string();
    status.pid = wiring.pid;
    status.startedAt = timefmt::iso8601(wiring.startedAt);
    status.uptimeSeconds = std::chrono::duration<double>(std::chrono::system_clock::now() - wiring.startedAt).count();
    if (wiring.queue) status.concurrency = wiring.queue->gate().stats();
    if (wiring.modelManager) status.model = wiring.modelManager->modelStatus();
    if (wiring.queue) status.stages = wiring.queue->engine().stages();
    status.logging = summary.logging;
    status.orgPreamble = summary.orgPreamble;
    return status;
}

void registerStatusRoutes(http::RouteGroup& group, const AdminWiring& wiring) {
    group.get("/status", [wiring](http::Request&) { return http::Response::json(adminStatus(wiring).toJson()); });

    // The gate's counters exist only with a loaded model's inference queue.
    group.get("/concurrency", [queue = wiring.queue](http::Request&) -> http::Response {
        // Tested per request, so the route exists without a model and answers 503 instead of an
        // unknown path.
        if (!queue) {
            throw gateway::OpenAIAbort(503, "Model not loaded; concurrency stats unavailable.", "server_error",
                                       "model_not_loaded");
        }
        return http::Response::json(queue->gate().stats().toJson());
    });

    // Only the probe is copied, so this handler does not hold the rest of the wiring.
    auto probe = wiring.hardwareProbe;
    group.get("/hardware", [probe](http::Request&) {
        return http::Response::json((probe ? probe() : platform::HardwareProbe::report()).toJson());
    });

    group.post("/diagnostics", [wiring](http::Request& request) {
        const std::optional<DiagnosticsRequest> body = DiagnosticsRequest::decode(request.body);
        // Prompt contents need two consents: the stored setting and the request's own flag. With
        // the setting on, a missing body or a body without the flag still gives false; with the
        // setting off, the flag changes nothing.
        const bool allowed = wiring.stateStore->state().logging.includePromptContentsInDiagnostics;
        const bool include = allowed && body && body->includePromptContents.value_or(false);
        const state::ServerStateSummary summary = wiring.stateStore->summary();
        models::ServerModelStatus modelStatus;
        if (wiring.modelManager) modelStatus = wiring.modelManager->modelStatus();
        return http::Response::json(
            createDiagnosticBundle(wiring.stateDirectory, summary, modelStatus, *wiring.auditLogger, include).toJson());
    });
}

}  // namespace brevon::admin
