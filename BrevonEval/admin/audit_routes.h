#pragma once

// The admin routes over the audit log and the process: GET /audit/export and POST /shutdown, registered on
// the "/admin" group.

#include <chrono>
#include <memory>
#include <string>

#include "support/http/router.h"
#include "support/json/json.h"

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::audit {
class AuditLogger;
}

namespace brevon::admin {

inline constexpr std::string_view kShutdownMessage =
    "Server will exit in ~0.5s. launchd will restart it if KeepAlive is enabled.";

// The body of the answer to POST /admin/shutdown.
struct ShutdownResponse {
    std::string message{kShutdownMessage};
    std::int64_t willExitInSeconds = 1;

    json::Json toJson() const;
};

// GET /admin/audit/export: "format" csv (the default; any letter case) or jsonl. JSON lines keep prompt and
// response texts only when the stored includePromptContentsInDiagnostics is true and the query's
// "includePromptContents" is "true"; otherwise they are redacted. Another format: 400 "invalid_export_format".
http::Response exportAuditLog(const http::Request& request, const audit::AuditLogger& auditLogger,
                              state::ServerStateStore& stateStore);

// Flushes every logger and ends the process with status 0 once `delay` has passed, on a detached thread; the
// signal-driven stop is not used, so requests still in progress are cut off.
void scheduleExit(std::chrono::milliseconds delay);

void registerAuditExportRoute(http::RouteGroup& group, std::shared_ptr<audit::AuditLogger> auditLogger,
                              std::shared_ptr<state::ServerStateStore> stateStore);

// POST /admin/shutdown: answers ShutdownResponse and exits 0 half a second later.
void registerShutdownRoute(http::RouteGroup& group);

}  // namespace brevon::admin
