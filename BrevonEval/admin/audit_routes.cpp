/*
 * Serves the audit log as a download and ends the process on request. The export handler picks the
 * format from the query and combines a stored setting with a query flag to decide on redaction.
 * The shutdown handler starts a delayed exit on another thread and then returns its answer, so the
 * delay is the time the answer has to go out.
 */
#include "BrevonEval/admin/audit_routes.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"

namespace brevon::admin {

json::Json ShutdownResponse::toJson() const {
    json::Json json = json::Json::object();
    json["message"] = message;
    json["willExitInSeconds"] = willExitInSeconds;
    return json;
}

http::Response exportAuditLog(const http::Request& request, const audit::AuditLogger& auditLogger,
                              state::ServerStateStore& stateStore) {
    std::string format = request.queryValue("format").value_or("csv");
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII input.
    for (char& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    if (format == "csv") return http::Response::bytes(auditLogger.exportCSV(), "text/csv; charset=utf-8");
    if (format == "jsonl") {
        // Read from the store on each request, so a changed setting applies to the next export
        // without registering the route again.
        const bool allowed = stateStore.withState([](const state::ServerPersistentState& state, const auto&) {
            return state.logging.includePromptContentsInDiagnostics;
        });
        // Both conditions must hold, and the comparison is exact: a missing value, "TRUE" or "1"
        // keeps the export redacted. The logger's argument means redact, hence the negation below.
        const bool unredacted = allowed && request.queryValue("includePromptContents") == "true";
        return http::Response::bytes(auditLogger.exportJSONL(!unredacted), "application/x-ndjson");
    }
    throw gateway::OpenAIAbort(400, "format must be csv or jsonl.", "invalid_request_error", "invalid_export_format");
}

void scheduleExit(std::chrono::milliseconds delay) {
    // The delay is captured by value because the detached thread outlives this call, which returns
    // at once.
    std::thread([delay] {
        std::this_thread::sleep_for(delay);
        // _Exit runs no destructors and need not flush stdio buffers, so log lines and open
        // streams are flushed by hand first.
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
        std::fflush(nullptr);
        // Static destructors must not run while other threads still serve.
        std::_Exit(0);
    }).detach();
}

void registerAuditExportRoute(http::RouteGroup& group, std::shared_ptr<audit::AuditLogger> auditLogger,
                              std::shared_ptr<state::ServerStateStore> stateStore) {
    group.get("/audit/export", [auditLogger, stateStore](http::Request& request) {
        return exportAuditLog(request, *auditLogger, *stateStore);
    });
}

void registerShutdownRoute(http::RouteGroup& group) {
    group.post("/shutdown", [](http::Request&) {
        // Returns without waiting, which lets the handler answer within the 500 ms before the
        // process ends.
        scheduleExit(std::chrono::milliseconds(500));
        return http::Response::json(ShutdownResponse{}.toJson());
    });
}

}  // namespace brevon::admin
